# The shipped program carries no debug information; a .debug file beside it keeps what the Linux side
# needs to resolve addresses to source lines.
function(split_debug_info target)
  # The MSVC builds write a PDB instead (clang-cl's: cmake/clang-cl-rules.cmake).
  if(NOT MINGW)
    return()
  endif()
  target_compile_options(${target} PRIVATE -g)
  find_program(MINGW_OBJCOPY NAMES ${MINGW_TRIPLE}-objcopy objcopy REQUIRED)
  # objcopy writes the time of the copy into the PE header unless SOURCE_DATE_EPOCH says otherwise; 0
  # keeps both files as time-free as the linker left them.
  set(objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${MINGW_OBJCOPY})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${objcopy} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${objcopy} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
