# The shipped program carries no debug information; a .debug file beside it keeps what the Linux side
# needs to resolve addresses to source lines.
function(split_debug_info target)
  if(NOT MINGW OR MSVC)
    return()
  endif()
  target_compile_options(${target} PRIVATE -g)
  find_program(MINGW_OBJCOPY NAMES ${MINGW_TRIPLE}-objcopy objcopy REQUIRED)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${MINGW_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${MINGW_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
