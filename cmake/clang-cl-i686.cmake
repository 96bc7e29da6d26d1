# 32-bit Windows in the MSVC ABI: clang-cl and lld-link on the Universal CRT (Debian's clang,
# lld, llvm, and g++-mingw-w64-i686 for the headers and import libraries).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cl-common.cmake)
