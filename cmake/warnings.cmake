option(WARNINGS_AS_ERRORS "Treat warnings in the project's own code as errors" ON)

# High warning level for the project's own targets.
function(project_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${WARNINGS_AS_ERRORS}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
      -Wsign-conversion -Wcast-qual -Wformat=2 -Wundef -Wnull-dereference
      $<$<BOOL:${WARNINGS_AS_ERRORS}>:-Werror>)
  endif()
endfunction()
