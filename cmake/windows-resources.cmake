# Every shipped program carries a version resource and a manifest, from the .rc file beside its sources
# (which includes resources/program.rc). The version numbers come from project(VERSION) through a header
# made here, so that windres, rc.exe and llvm-rc all read them the same way.
foreach(part MAJOR MINOR PATCH TWEAK)
  set(version_${part} 0)
  if(PROJECT_VERSION_${part} MATCHES "^[0-9]+$")
    set(version_${part} ${PROJECT_VERSION_${part}})
  endif()
endforeach()
set(PROGRAM_VERSION_NUMBERS "${version_MAJOR},${version_MINOR},${version_PATCH},${version_TWEAK}")
configure_file(${PROJECT_SOURCE_DIR}/resources/program_version.h.in
  ${PROJECT_BINARY_DIR}/resources/program_version.h @ONLY)

# The resources compile in an object library of their own, so that the programs' compiler options
# (warnings, code generation) never reach the resource compiler.
function(program_resources target rc_file)
  add_library(${target}_resources OBJECT ${rc_file})
  # Nothing in them for the C++ analysers that read the compile commands.
  set_property(TARGET ${target}_resources PROPERTY EXPORT_COMPILE_COMMANDS OFF)
  target_include_directories(${target}_resources PRIVATE
    ${PROJECT_SOURCE_DIR}/resources ${PROJECT_BINARY_DIR}/resources)
  set_property(SOURCE ${rc_file} APPEND PROPERTY OBJECT_DEPENDS
    ${PROJECT_SOURCE_DIR}/resources/program.rc ${PROJECT_SOURCE_DIR}/resources/program.manifest
    ${PROJECT_BINARY_DIR}/resources/program_version.h)
  target_link_libraries(${target} PRIVATE ${target}_resources)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "MSVC")
    # The manifest is in the .rc file; a second one from link.exe would clash with it. (clang-cl's
    # lld-link is told the same by cmake/clang-cl-rules.cmake, /manifest:no.)
    target_link_options(${target} PRIVATE /MANIFEST:NO)
  endif()
endfunction()
