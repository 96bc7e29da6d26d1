# The same commit gives the same executables, byte for byte, wherever and whenever it is built, so that a
# user can check a download against a build of their own.
function(reproducible_mingw_builds)
  # No link time in the PE header (GNU ld and lld's MinGW driver take the same option).
  add_link_options(LINKER:--no-insert-timestamp)
  # The debug information and __FILE__ name the source and build folders relative to themselves. The
  # build folder comes last: GCC tries the last map first, and it may lie inside the source folder.
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.;-ffile-prefix-map=${PROJECT_BINARY_DIR}=.>")
endfunction()
