# Shared by the clang-cl toolchain files; they set CMAKE_SYSTEM_PROCESSOR and MINGW_TRIPLE first.
# clang-cl compiles in the MSVC ABI, and CMake takes its MSVC branches for it. There is no Microsoft
# SDK or C runtime here, so it compiles against the MinGW-w64 headers, and cmake/clang-cl-rules.cmake
# links the objects on the MinGW-w64 runtime.
find_program(CLANG_CL NAMES clang-cl clang-cl-14 HINTS /usr/lib/llvm-14/bin)
if(NOT CLANG_CL)
  message(FATAL_ERROR "clang-cl was not found (Debian's clang-tools package has it). "
    "Run scripts/setup, or leave clang-cl out of WINDOWS_COMPILERS.")
endif()
set(CMAKE_C_COMPILER ${CLANG_CL})
set(CMAKE_CXX_COMPILER ${CLANG_CL})
set(CMAKE_C_COMPILER_TARGET ${CMAKE_SYSTEM_PROCESSOR}-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET ${CMAKE_SYSTEM_PROCESSOR}-pc-windows-msvc)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-gcc-dir.cmake)

# Without a GCC version the MinGW-w64 headers drop every __attribute__, and clang's own intrinsic
# headers then fail.
set(clang_cl_flags "-imsvc /usr/share/mingw-w64/include /clang:-fgnuc-version=4.2.1")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  string(APPEND clang_cl_flags " -D_X86_=1")
endif()
set(CMAKE_C_FLAGS_INIT "${clang_cl_flags}")
set(CMAKE_CXX_FLAGS_INIT "${clang_cl_flags}")
set(CMAKE_RC_STANDARD_INCLUDE_DIRECTORIES /usr/share/mingw-w64/include)

set(CMAKE_AR llvm-lib CACHE FILEPATH "")
set(CMAKE_LINKER lld-link CACHE FILEPATH "")
set(CMAKE_RC_COMPILER llvm-rc)
set(CMAKE_DLLTOOL llvm-dlltool)
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/clang-cl-rules.cmake)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
