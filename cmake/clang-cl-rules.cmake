# Read after CMake's own rules for clang-cl (CMAKE_USER_MAKE_RULES_OVERRIDE, set by
# cmake/clang-cl-common.cmake): what a Visual Studio release build would do, with what is here.

# Compile: no security cookie (/GS-) and no C++ exception support (/EHs-c-), both of which live in
# vcruntime; CodeView in the objects (/Z7) for the PDB; no time stamp in them (/Brepro), and the
# compilation folder named '.' (the project maps the source and build folders to '.' too, as compile
# options, since a folder with a blank cannot stand in a flags string). CMake puts /EHsc in after
# the toolchain's flags, so it is replaced here rather than overridden earlier.
# (CMake reads this file once per language.)
foreach(lang C CXX)
  if(NOT CMAKE_${lang}_FLAGS_INIT MATCHES "/Brepro")
    string(APPEND CMAKE_${lang}_FLAGS_INIT " /GS- /Z7 /Brepro /clang:-ffile-compilation-dir=.")
  endif()
endforeach()
string(REPLACE "/EHsc" "/EHs-c-" CMAKE_CXX_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT}")

# Link: CMake's own lld-link rule, as it runs link.exe. No Microsoft library exists here, so none is
# taken by name (/nodefaultlib, also over the objects' /MT or /MD directives), and the programs link
# MinGW-w64's import libraries of the UCRT and KERNEL32 instead of ucrt.lib and kernel32.lib, with
# the project's own mainCRTStartup (startup/). /debug writes the PDB (CMake names it, /pdb:), /pdbaltpath
# keeps only its file name in the image, and a fixed /pdbsourcepath keeps the build folder out of the
# PDB; with /Brepro the image's time stamp and the PDB's GUID are hashes of the contents. /debug
# turns link.exe's release /opt:ref off, so it is asked for. The manifest is in the .rc file. The
# MinGW-w64 import libraries carry no SEH tables, so a 32-bit image cannot claim /safeseh.
foreach(lang C CXX)
  list(JOIN CLANG_CL_IMPORT_LIBS " " CMAKE_${lang}_STANDARD_LIBRARIES_INIT)
endforeach()
set(clang_cl_link_flags "/nodefaultlib /entry:mainCRTStartup /opt:ref /debug /pdbaltpath:%_PDB% /pdbsourcepath:. /Brepro /manifest:no")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  string(APPEND clang_cl_link_flags " /safeseh:no")
endif()
foreach(kind EXE SHARED MODULE)
  if(NOT CMAKE_${kind}_LINKER_FLAGS_INIT MATCHES "/Brepro")
    string(APPEND CMAKE_${kind}_LINKER_FLAGS_INIT " ${clang_cl_link_flags}")
  endif()
endforeach()
