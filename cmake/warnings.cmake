option(WARNINGS_AS_ERRORS "Treat warnings in the project's own code as errors" ON)

# High warning level for the project's own targets; third-party code (GoogleTest, nlohmann_json, the
# system headers) comes in through -isystem and is not held to it.
function(project_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${WARNINGS_AS_ERRORS}>:/WX>)
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wsign-conversion -Wcast-qual -Wformat=2 -Wundef -Wnull-dereference -Wdouble-promotion
    -Wimplicit-fallthrough
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wsuggest-override>
    $<$<BOOL:${WARNINGS_AS_ERRORS}>:-Werror>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wduplicated-cond -Wduplicated-branches -Wlogical-op)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # What GCC has no counterpart for: shadowed fields and lambda captures, a comma operator used by
    # mistake, loop variables that never change, values uninitialised on some path, dead code.
    target_compile_options(${target} PRIVATE -Wshadow-all -Wcomma -Wextra-semi -Wloop-analysis
      -Wconditional-uninitialized -Wunreachable-code)
  endif()
endfunction()
