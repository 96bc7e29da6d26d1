# The download for Windows users: the release executables of one compiler with a README.txt, the
# licence, the third-party notices and SHA256SUMS in one zip, their debug files in a second. Both
# unpack into the same folder. packaging/make-download.cmake makes them, from the configuration
# written here; scripts/package runs it (and signs, when asked).
#
# The package takes GCC's builds: GCC is MinGW-w64's own compiler, whose runtime and libraries the
# Clang builds borrow, and its debug files are what the MinGW-w64 binutils (addr2line, objdump) and GDB
# read without surprises.
set(PACKAGE_COMPILER gcc)
if(NOT PACKAGE_COMPILER IN_LIST WINDOWS_COMPILERS)
  message(STATUS "No Windows package: it takes the ${PACKAGE_COMPILER} builds, and WINDOWS_COMPILERS "
    "is '${WINDOWS_COMPILERS}'.")
  return()
endif()

set(package_folder quenlith-tarrowby-${PROJECT_VERSION}-windows)
set(package_quenlith ${WINDOWS_BUILD_ROOT}/${PACKAGE_COMPILER}-i686/quenlith/quenlith.exe)
set(package_tarrowby ${WINDOWS_BUILD_ROOT}/${PACKAGE_COMPILER}-x86_64/tarrowby/tarrowby.exe)

add_custom_target(package-programs DEPENDS win-${PACKAGE_COMPILER}-i686 win-${PACKAGE_COMPILER}-x86_64)

set(DOWNLOAD_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/make-download.cmake)
set(DOWNLOAD_CONFIG ${CMAKE_BINARY_DIR}/download/config.cmake)
file(CONFIGURE OUTPUT ${DOWNLOAD_CONFIG} @ONLY CONTENT [[
# Written by cmake/package.cmake for packaging/make-download.cmake.
set(VERSION "@PROJECT_VERSION@")
set(FOLDER "@package_folder@")
set(COMPILER "@PACKAGE_COMPILER@")
set(PROGRAMS "@package_quenlith@;@package_tarrowby@")
set(DEBUG_FILES "@package_quenlith@.debug;@package_tarrowby@.debug")
set(LINK_MAPS "@package_quenlith@.map;@package_tarrowby@.map")
set(LIBRARY_DIRS_quenlith.exe.map /usr/i686-w64-mingw32/lib)
set(LIBRARY_DIRS_tarrowby.exe.map /usr/x86_64-w64-mingw32/lib)
set(README_IN "@PROJECT_SOURCE_DIR@/packaging/README.txt.in")
set(LICENSE_FILE "@PROJECT_SOURCE_DIR@/LICENSE")
]])
