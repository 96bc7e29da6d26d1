# Finds the LLVM tools of the clang-cl builds, all from one and the same LLVM: the one that `clang`
# belongs to, or the version in CLANG_CL_LLVM_VERSION (14 on Debian 12, 18 on Ubuntu 24.04). Debian
# and Ubuntu keep each LLVM's tools unversioned in /usr/lib/llvm-N/bin, and put only versioned names
# (clang-cl-14) on PATH. Sets CLANG_CL_LLVM_BIN, CLANG_CL_LLVM_VERSION and one variable per tool.
set(CLANG_CL_LLVM_VERSION "" CACHE STRING "Major version of the LLVM whose clang-cl, lld-link and tools build for Windows (empty: the one of clang on PATH)")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CLANG_CL_LLVM_VERSION)
block()
  set(llvm_version "${CLANG_CL_LLVM_VERSION}")
  set(llvm_bin "")
  if(llvm_version STREQUAL "")
    find_program(CLANG_CL_HOST_CLANG NAMES clang)
    if(NOT CLANG_CL_HOST_CLANG)
      message(FATAL_ERROR "clang was not found on PATH: the clang-cl builds take clang-cl, lld-link, llvm-rc, "
        "llvm-dlltool and llvm-pdbutil from the LLVM that clang belongs to. Run scripts/setup, or name the "
        "LLVM with -DCLANG_CL_LLVM_VERSION=N (its tools in /usr/lib/llvm-N/bin).")
    endif()
    # "clang version 14.0.6"; /usr/bin/clang links to the LLVM's own folder, /usr/lib/llvm-14/bin.
    execute_process(COMMAND ${CLANG_CL_HOST_CLANG} --version OUTPUT_VARIABLE clang_says ERROR_QUIET)
    string(REGEX MATCH "clang version ([0-9]+)" version_match "${clang_says}")
    set(llvm_version "${CMAKE_MATCH_1}")
    get_filename_component(llvm_bin ${CLANG_CL_HOST_CLANG} REALPATH)
    get_filename_component(llvm_bin ${llvm_bin} DIRECTORY)
    if(llvm_version STREQUAL "")
      message(FATAL_ERROR "${CLANG_CL_HOST_CLANG} --version names no LLVM version: name one with "
        "-DCLANG_CL_LLVM_VERSION=N (its tools in /usr/lib/llvm-N/bin).")
    endif()
  endif()
  set(CLANG_CL_LLVM_VERSION_FOUND ${llvm_version} CACHE INTERNAL "")
  set(CLANG_CL_LLVM_BIN_HINTS ${llvm_bin} /usr/lib/llvm-${llvm_version}/bin CACHE INTERNAL "")
endblock()

# Only the LLVM's own folder: a tool of another LLVM on PATH would write objects or PDBs that this
# clang-cl's do not match.
foreach(tool clang-cl lld-link llvm-lib llvm-rc llvm-dlltool llvm-pdbutil llvm-symbolizer llvm-nm llvm-ar
    llvm-objdump)
  string(TOUPPER "CLANG_CL_${tool}" var)
  string(REPLACE "-" "_" var "${var}")
  find_program(${var} NAMES ${tool} ${tool}-${CLANG_CL_LLVM_VERSION_FOUND} PATHS ${CLANG_CL_LLVM_BIN_HINTS}
    NO_DEFAULT_PATH)
  if(NOT ${var})
    list(JOIN CLANG_CL_LLVM_BIN_HINTS " or " looked_in)
    message(FATAL_ERROR "${tool} of LLVM ${CLANG_CL_LLVM_VERSION_FOUND} was not found (looked in ${looked_in}). "
      "Debian and Ubuntu ship it in clang-tools-${CLANG_CL_LLVM_VERSION_FOUND}, lld-${CLANG_CL_LLVM_VERSION_FOUND} "
      "and llvm-${CLANG_CL_LLVM_VERSION_FOUND}: run scripts/setup, name another LLVM with "
      "-DCLANG_CL_LLVM_VERSION=N, or leave clang-cl out of WINDOWS_COMPILERS.")
  endif()
endforeach()
get_filename_component(CLANG_CL_LLVM_BIN ${CLANG_CL_CLANG_CL} DIRECTORY)
