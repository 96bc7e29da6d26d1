# Sets MINGW_GCC_DIR to MinGW-w64 GCC's library folder for MINGW_TRIPLE (libgcc, libstdc++ and their
# headers, in the win32 threading flavour that the GCC build uses). Its name carries GCC's version and
# flavour, which differ between releases, so GCC is asked rather than the path written down.
execute_process(COMMAND ${MINGW_TRIPLE}-g++ -print-libgcc-file-name
  OUTPUT_VARIABLE mingw_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE mingw_status)
if(NOT mingw_status EQUAL 0 OR NOT EXISTS "${mingw_libgcc}")
  message(FATAL_ERROR "This build links against MinGW-w64 GCC's libraries, but ${MINGW_TRIPLE}-g++ "
    "did not name them. Install the MinGW-w64 compilers: run scripts/setup.")
endif()
get_filename_component(MINGW_GCC_DIR "${mingw_libgcc}" DIRECTORY)
