# Read after CMake's own rules for clang-cl (CMAKE_USER_MAKE_RULES_OVERRIDE, set by
# cmake/clang-cl-common.cmake): what differs because the programs run on the MinGW-w64 runtime.

# The objects name no Microsoft runtime library (/Zl) and need neither its security cookie (/GS-)
# nor its C++ exception support (/EHs-c-, as -fno-exceptions under MinGW). CMake puts /EHsc in
# after the toolchain's flags, so it is replaced here rather than overridden earlier.
foreach(lang C CXX)
  if(NOT CMAKE_${lang}_FLAGS_INIT MATCHES "/Zl")
    string(APPEND CMAKE_${lang}_FLAGS_INIT " /Zl /GS-")
  endif()
endforeach()
string(REPLACE "/EHsc" "/EHs-c-" CMAKE_CXX_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT}")

# The link steps outside CMake's clang-cl path: lld-link in MSVC mode cannot link against the
# MinGW-w64 runtime (it stops at the runtime's __image_base__). The same clang, in its GCC driver
# mode, runs lld in MinGW mode with the runtime's start-up code, as the Clang MinGW build does.
# --gc-sections drops unreferenced functions as link.exe's /OPT:REF does in a release link, so an
# import that no kept code uses is dropped too; tarrowby's /include: pragma must keep its own.
# The MSVC linker flags, console flag and default libraries that CMake would pass mean nothing to
# this driver, which adds the runtime's own.
# The top CMakeLists.txt gives this link the MinGW-style forms of the header options.
set(CLANG_CL_MINGW_LINK ON)
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE "${CLANG_CL} --driver-mode=gcc --target=${MINGW_TRIPLE} -fuse-ld=lld -static -L${MINGW_GCC_DIR} -Wl,--gc-sections <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
  set(CMAKE_${lang}_CREATE_CONSOLE_EXE "")
  set(CMAKE_${lang}_STANDARD_LIBRARIES_INIT "")
endforeach()
foreach(kind EXE SHARED MODULE)
  foreach(config "" _DEBUG _RELEASE _RELWITHDEBINFO _MINSIZEREL)
    set(CMAKE_${kind}_LINKER_FLAGS${config}_INIT "")
  endforeach()
endforeach()
