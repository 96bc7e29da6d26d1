# The last step of a shipped program's build: pe_finish (packaging/pe_finish.cpp, a host tool that
# the Linux build makes and passes in as PE_FINISH) pads the image to a multiple of 8 bytes and sets
# its PE checksum, so that a signature can be added and removed again without changing a byte.
# A build outside the Linux one (a preset alone) leaves the image as the linker wrote it.
# The link map beside the image (NAME.exe.map) says what went into it: the package takes the notices
# of whatever runtime code it lists.

# The executables' image version (in the header) is the project's (1.0). CMake's link rules take it
# from a target's VERSION, 0.0 without one; set on an executable, VERSION would also make a versioned
# file name with a link to it, so the rules are given the project's version instead. lld's MinGW
# driver before LLVM 15 ignores --major-image-version: it is given lld-link's /version as well.
set(gnu_image_version "--major-image-version,${PROJECT_VERSION_MAJOR},--minor-image-version,${PROJECT_VERSION_MINOR}")
if(MINGW AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  string(APPEND gnu_image_version ",--Xlink=/version:${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
endif()
foreach(lang C CXX)
  string(REPLACE "--major-image-version,<TARGET_VERSION_MAJOR>,--minor-image-version,<TARGET_VERSION_MINOR>"
    "${gnu_image_version}"
    CMAKE_${lang}_LINK_EXECUTABLE "${CMAKE_${lang}_LINK_EXECUTABLE}")
  string(REPLACE "/version:<TARGET_VERSION_MAJOR>.<TARGET_VERSION_MINOR>"
    "/version:${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}"
    CMAKE_${lang}_LINK_EXECUTABLE "${CMAKE_${lang}_LINK_EXECUTABLE}")
endforeach()

function(finish_image target)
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
