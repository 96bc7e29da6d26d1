# Read after CMake's own rules for clang-cl (CMAKE_USER_MAKE_RULES_OVERRIDE, set by
# cmake/clang-cl-common.cmake): what a Visual Studio release build would do, with what is here.

# Compile: objects that name no runtime library (/Zl), since none exists here to be found by name;
# no time stamp in them (/Brepro), and the compilation folder named '.' (the project maps the source
# and build folders to '.' too, as compile options, since a folder with a blank cannot stand in a
# flags string). The debug information (/Z7), the runtime (/MT), the exception policy (/EHs-c-) and
# the security cookie (/GS, the compilers' default; startup/startup.c has the cookie and its check)
# are the Visual C++ build's (cmake/msvc-release.cmake).
# (CMake reads this file once per language.)
foreach(lang C CXX)
  if(NOT CMAKE_${lang}_FLAGS_INIT MATCHES "/Brepro")
    string(APPEND CMAKE_${lang}_FLAGS_INIT " /Zl /Brepro /clang:-ffile-compilation-dir=.")
  endif()
endforeach()

# Link: CMake's own lld-link rule, as it runs link.exe. No Microsoft library exists here, so none is
# taken by name (/nodefaultlib), and the programs link import libraries of the UCRT and KERNEL32 made
# from MinGW-w64's (startup/CMakeLists.txt) instead of ucrt.lib and kernel32.lib, with the project's
# own mainCRTStartup (startup/). The PDB (/DEBUG, cmake/msvc-release.cmake; CMake names it, /pdb:)
# is named in the image by file name only (/pdbaltpath), and a fixed /pdbsourcepath keeps the build
# folder out of it; with /Brepro the image's time stamp and the PDB's GUID are hashes of the
# contents. The manifest is in the .rc file.
foreach(lang C CXX)
  set(CMAKE_${lang}_STANDARD_LIBRARIES_INIT "")
endforeach()
# A DLL takes the linker's default entry, _DllMainCRTStartup (startup/dll_startup.c); a program whose
# main is wmain or WinMain names its entry itself (startup/entries.c).
set(clang_cl_link_flags "/nodefaultlib /pdbaltpath:%_PDB% /pdbsourcepath:. /Brepro /manifest:no")
foreach(kind EXE SHARED MODULE)
  if(NOT CMAKE_${kind}_LINKER_FLAGS_INIT MATCHES "/Brepro")
    string(APPEND CMAKE_${kind}_LINKER_FLAGS_INIT " ${clang_cl_link_flags}")
    if(kind STREQUAL "EXE")
      string(APPEND CMAKE_${kind}_LINKER_FLAGS_INIT " /entry:mainCRTStartup")
    endif()
  endif()
endforeach()
