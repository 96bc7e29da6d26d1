# The last step of a shipped program's build: pe_finish (packaging/pe_finish.cpp, a host tool that
# the Linux build makes and passes in as PE_FINISH) pads the image to a multiple of 8 bytes and sets
# its PE checksum, so that a signature can be added and removed again without changing a byte.
# A build outside the Linux one (a preset alone) leaves the image as the linker wrote it.
# The link map beside the image (NAME.exe.map) says what went into it: the package takes the notices
# of whatever runtime code it lists.
function(finish_image target)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.exe.map)
  if(MINGW)
    target_link_options(${target} PRIVATE -Wl,-Map=${map})
  elseif(MSVC)
    # Relative to the folder the link runs in, since lld-link keeps its command line in the PDB.
    file(RELATIVE_PATH map ${CMAKE_BINARY_DIR} ${map})
    target_link_options(${target} PRIVATE /MAP:${map})
  endif()
  if(PE_FINISH)
    add_custom_command(TARGET ${target} POST_BUILD COMMAND ${PE_FINISH} $<TARGET_FILE:${target}> VERBATIM)
  endif()
endfunction()
