# The download for Windows users, made by CPack's ZIP generator: the release executables of one
# compiler with a README.txt and SHA256SUMS in one zip, their debug files in a second. Both unpack into
# the same folder, so that each .debug file lands beside its program. scripts/package runs it.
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

set(package_name quenlith-tarrowby-${PROJECT_VERSION}-windows)
set(package_quenlith ${WINDOWS_BUILD_ROOT}/${PACKAGE_COMPILER}-i686/quenlith/quenlith.exe)
set(package_tarrowby ${WINDOWS_BUILD_ROOT}/${PACKAGE_COMPILER}-x86_64/tarrowby/tarrowby.exe)

add_custom_target(package-programs DEPENDS win-${PACKAGE_COMPILER}-i686 win-${PACKAGE_COMPILER}-x86_64)

# Windows users read it in Notepad: CRLF line ends.
configure_file(${PROJECT_SOURCE_DIR}/packaging/README.txt.in ${CMAKE_BINARY_DIR}/packaging/README.txt
  @ONLY NEWLINE_STYLE CRLF)

install(FILES ${package_quenlith} ${package_tarrowby} ${CMAKE_BINARY_DIR}/packaging/README.txt
  DESTINATION ${package_name} COMPONENT programs)
# The sums are taken from the very files that go into the zip.
install(CODE "execute_process(COMMAND sha256sum quenlith.exe tarrowby.exe README.txt
                OUTPUT_FILE SHA256SUMS RESULT_VARIABLE status
                WORKING_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${package_name}\")
              if(NOT status EQUAL 0)
                message(FATAL_ERROR \"sha256sum failed (\${status}); it is part of coreutils.\")
              endif()"
  COMPONENT programs)
install(FILES ${package_quenlith}.debug ${package_tarrowby}.debug DESTINATION ${package_name} COMPONENT debug)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quenlith-tarrowby)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs debug)
set(CPACK_ARCHIVE_PROGRAMS_FILE_NAME ${package_name})
set(CPACK_ARCHIVE_DEBUG_FILE_NAME ${package_name}-debug)
include(CPack)
