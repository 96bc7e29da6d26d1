# The download for Windows users: the release executables of one compiler with a README.txt, the
# licence, the third-party notices and SHA256SUMS in one zip, their PDBs in a second. Both unpack into
# the same folder. packaging/make-download.cmake makes them, from the configuration written here;
# scripts/package runs it (and signs, when asked).
#
# The package takes clang-cl's builds: Visual C++-style programs on the Universal CRT, the heap that
# the leak detector is made for, with PDBs that DbgHelp (the detector, the monitor's stack view,
# WinDbg) and DIA (Visual Studio) read. The GCC builds' DWARF files belong to other images and stay out.
set(PACKAGE_COMPILER clang-cl)
if(NOT PACKAGE_COMPILER IN_LIST WINDOWS_COMPILERS)
  message(STATUS "No Windows package: it takes the ${PACKAGE_COMPILER} builds, and WINDOWS_COMPILERS "
    "is '${WINDOWS_COMPILERS}'.")
  return()
endif()

set(package_folder quenlith-tarrowby-${PROJECT_VERSION}-windows)
set(package_quenlith ${WINDOWS_BUILD_ROOT}/${PACKAGE_COMPILER}-i686/quenlith/quenlith.exe)
set(package_tarrowby ${WINDOWS_BUILD_ROOT}/${PACKAGE_COMPILER}-x86_64/tarrowby/tarrowby.exe)

string(REGEX REPLACE "[.]exe$" ".pdb" package_quenlith_pdb ${package_quenlith})
string(REGEX REPLACE "[.]exe$" ".pdb" package_tarrowby_pdb ${package_tarrowby})

add_custom_target(package-programs DEPENDS win-${PACKAGE_COMPILER}-i686 win-${PACKAGE_COMPILER}-x86_64)

set(DOWNLOAD_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/make-download.cmake)
set(DOWNLOAD_CONFIG ${CMAKE_BINARY_DIR}/download/config.cmake)
file(CONFIGURE OUTPUT ${DOWNLOAD_CONFIG} @ONLY CONTENT [[
# Written by cmake/package.cmake for packaging/make-download.cmake.
set(VERSION "@PROJECT_VERSION@")
set(FOLDER "@package_folder@")
set(COMPILER "@PACKAGE_COMPILER@")
set(PROGRAMS "@package_quenlith@;@package_tarrowby@")
set(DEBUG_FILES "@package_quenlith_pdb@;@package_tarrowby_pdb@")
set(LINK_MAPS "@package_quenlith@.map;@package_tarrowby@.map")
set(LIBRARY_DIRS_quenlith.exe.map /usr/i686-w64-mingw32/lib)
set(LIBRARY_DIRS_tarrowby.exe.map /usr/x86_64-w64-mingw32/lib)
# The project's own libraries that the programs link from another folder of their tree (startup/).
set(OWN_LIBRARY_DIRS_quenlith.exe.map "@WINDOWS_BUILD_ROOT@/@PACKAGE_COMPILER@-i686/startup")
set(OWN_LIBRARY_DIRS_tarrowby.exe.map "@WINDOWS_BUILD_ROOT@/@PACKAGE_COMPILER@-x86_64/startup")
set(README_IN "@PROJECT_SOURCE_DIR@/packaging/README.txt.in")
# What made the published bytes, for BUILDINFO.txt: each file's Debian package and its version.
# Every tool that compiles or links: clang-cl, lld-link, and the LLVM tools that make the resources
# and the import libraries (cmake/short-import-libs.cmake).
set(BUILD_TOOLS "@CLANG_CL_CLANG_CL@;@CLANG_CL_LLD_LINK@;@CLANG_CL_LLVM_RC@;@CLANG_CL_LLVM_DLLTOOL@;@CLANG_CL_LLVM_LIB@;@CLANG_CL_LLVM_NM@;@CLANG_CL_LLVM_AR@;/usr/share/mingw-w64/include/windows.h;/usr/i686-w64-mingw32/lib/libucrt.a;/usr/x86_64-w64-mingw32/lib/libucrt.a;@CMAKE_COMMAND@")
# The checkout the programs are built from, whose commit BUILDINFO.txt names.
set(SOURCE_DIR "@PROJECT_SOURCE_DIR@")
set(LICENSE_FILE "@PROJECT_SOURCE_DIR@/LICENSE")
set(HEADER_FILE /usr/share/mingw-w64/include/stdio.h)
set(HEADER_NOTICE_FILES "mingw-w64-headers/include/*")
set(NOTICES_NOTE "Of MinGW-w64, the programs hold only the inline functions of its headers and the
names of the system DLLs' functions that they import, which the build takes from MinGW-w64's
libucrt.a and libkernel32.a (the linker writes the import code itself); their start-up code is the
project's own (startup/), under LICENSE.txt.")
]])
