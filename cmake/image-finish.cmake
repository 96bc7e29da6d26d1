# The last step of a shipped program's build: pe_finish (packaging/pe_finish.cpp, a host tool that
# the Linux build makes and passes in as PE_FINISH) pads the image to a multiple of 8 bytes and sets
# its PE checksum, so that a signature can be added and removed again without changing a byte.
# A build outside the Linux one (a preset alone) leaves the image as the linker wrote it.
# The link map beside the image (NAME.exe.map) says what went into it: the package takes the notices
# of whatever runtime code it lists.
# The image's version in its header is the project's (1.0), after the 0.0 that CMake's link rule
# passes for a target without VERSION (which, set on an executable, would make a versioned file name
# with a link to it).
function(finish_image target)
  if(MINGW)
    target_link_options(${target} PRIVATE -Wl,--major-image-version,${PROJECT_VERSION_MAJOR}
      -Wl,--minor-image-version,${PROJECT_VERSION_MINOR})
  elseif(MSVC)
    target_link_options(${target} PRIVATE /VERSION:${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  endif()
  if(MINGW)
    target_link_options(${target} PRIVATE -Wl,-Map=$<TARGET_FILE:${target}>.map)
  elseif(MSVC)
    # Relative to the folder the link runs in, since the linker keeps its command line in the PDB:
    # Ninja links from the top of the build tree, the Visual Studio and Makefile generators from the
    # target's own folder (and Visual Studio's image lies below it, in the configuration's folder).
    if(CMAKE_GENERATOR MATCHES "Ninja")
      set(link_dir ${CMAKE_BINARY_DIR})
    else()
      set(link_dir ${CMAKE_CURRENT_BINARY_DIR})
    endif()
    target_link_options(${target} PRIVATE "/MAP:$<PATH:RELATIVE_PATH,$<TARGET_FILE:${target}>.map,${link_dir}>")
  endif()
  if(PE_FINISH)
    add_custom_command(TARGET ${target} POST_BUILD COMMAND ${PE_FINISH} $<TARGET_FILE:${target}> VERBATIM)
  endif()
endfunction()
