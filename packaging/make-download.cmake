# Makes the download for Windows users: cmake -DCONFIG=<build>/download/config.cmake -DOUT=DIR
# [-DSIGN_PFX=FILE.pfx [-DTIMESTAMP_URL=URL [-DTIMESTAMP_SECONDS=N]]] -P make-download.cmake.
# scripts/package runs it; the build writes CONFIG (cmake/package.cmake). Writes DIR/NAME.zip, DIR/NAME-debug.zip and DIR/SHA256SUMS.
#
# Both zips hold one folder, NAME, and unpack into the same place. Every text file has CRLF line ends
# (Notepad), each zip has the sums of exactly its own files, and the entries carry a fixed date,
# permissions and no owner, so that the zips themselves come out the same byte for byte wherever and
# whenever they are made.
cmake_minimum_required(VERSION 3.25)

if(NOT CONFIG OR NOT EXISTS "${CONFIG}" OR NOT OUT)
  message(FATAL_ERROR "make-download: give -DCONFIG=<build>/download/config.cmake (written by the build) "
    "and -DOUT=<folder>; scripts/package does.")
endif()
include(${CONFIG})
# zip runs in the staging folder: every path given must hold from there too.
cmake_path(ABSOLUTE_PATH OUT NORMALIZE)
if(SIGN_PFX)
  cmake_path(ABSOLUTE_PATH SIGN_PFX NORMALIZE)
endif()

# 2000-01-01 00:00:00 UTC: the date every entry carries. Zip's DOS dates are local time, hence TZ=UTC.
set(fixed_date 946684800)
# The signing key's password is read from here, never from the command line.
set(password_variable PACKAGE_SIGN_PASSWORD)

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "make-download: ${text}")
endfunction()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    fail("'${command}' failed (${status}):\n${out}")
  endif()
endfunction()

# A text file for Windows: the same text with CRLF line ends, and UTF-8's byte-order mark when it is
# not plain ASCII (the Notepad of Windows 7 and 8 reads UTF-8 without one as the ANSI code page).
function(write_crlf destination text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  string(REGEX REPLACE "[\t\r\n -~]" "" non_ascii "${text}")
  if(NOT non_ascii STREQUAL "")
    string(ASCII 239 187 191 bom)
    string(PREPEND text "${bom}")
  endif()
  file(WRITE ${destination} "${text}")
endfunction()

# The sums of the given files (names relative to folder), as sha256sum -c reads them.
function(write_sums destination folder)
  set(text "")
  foreach(name IN LISTS ARGN)
    file(SHA256 ${folder}/${name} sum)
    string(APPEND text "${sum}  ${name}\n")
  endforeach()
  write_crlf(${destination} "${text}")
endfunction()

# The runtime code that a link map lists: full paths of objects and archives, and the libraries that
# a link.exe-style map (lld-link's) names without folder or suffix (found in the map's LIBRARY_DIRS_<map's file name>). GNU ld's map also lists what it loaded
# and discarded; those lines say nothing about what went in.
function(linked_inputs map result)
  cmake_path(GET map FILENAME map_name)
  cmake_path(GET map PARENT_PATH map_dir)
  set(library_dirs ${LIBRARY_DIRS_${map_name}})
  file(STRINGS ${map} lines)
  set(inputs "")
  set(with_code "")
  set(discarded OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "^Discarded input sections")
      set(discarded ON)
    elseif(line MATCHES "^Memory Configuration")
      set(discarded OFF)
    endif()
    if(discarded OR line MATCHES "^LOAD ")
      continue()
    endif()
    string(REGEX MATCHALL "/usr/[^ \t():]+\\.(a|o|obj|lib)" paths "${line}")
    foreach(path IN LISTS paths)
      cmake_path(NORMAL_PATH path)
      list(APPEND inputs ${path})
      list(APPEND with_code ${path})
    endforeach()
    # link.exe-style maps end a public's line with "libucrt:member.o" (the library without its suffix),
    # or, for a short-format import, "ucrt:api-ms-win-crt-stdio-l1-1-0.dll".
    string(REGEX MATCHALL "[ \t][A-Za-z0-9_.+-]+:[A-Za-z0-9_.+$-]+\\.(o|obj|[dD][lL][lL])$" archives "${line}")
    foreach(archive IN LISTS archives)
      set(member "${archive}")
      string(REGEX REPLACE "^[ \t]*([^:]*):.*$" "\\1" archive "${archive}")
      # The program's own libraries lie beside it or in OWN_LIBRARY_DIRS_<map's file name>, and are
      # under LICENSE.
      set(own OFF)
      foreach(dir ${map_dir} ${OWN_LIBRARY_DIRS_${map_name}})
        if(EXISTS ${dir}/${archive}.lib OR EXISTS ${dir}/${archive}.a)
          set(own ON)
        endif()
      endforeach()
      if(own)
        continue()
      endif()
      set(found "")
      foreach(dir IN LISTS library_dirs)
        # lib<name>.a: what the build made <name>.lib from (cmake/short-import-libs.cmake).
        foreach(candidate ${archive} ${archive}.a ${archive}.lib lib${archive}.a)
          if(NOT found AND EXISTS ${dir}/${candidate})
            set(found ${dir}/${candidate})
          endif()
        endforeach()
      endforeach()
      if(NOT found)
        fail("${map} names ${archive}, which is in none of ${library_dirs}; its notice cannot be found.")
      endif()
      cmake_path(NORMAL_PATH found)
      list(APPEND inputs ${found})
      # A short-format import ("ucrt:api-ms-win-crt-stdio-l1-1-0.dll") brings no code: the linker writes
      # the import's thunk itself, from the DLL's and the function's names.
      if(NOT member MATCHES "[.][dD][lL][lL]$")
        list(APPEND with_code ${found})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES inputs)
  set(${result} ${inputs} PARENT_SCOPE)
  set(${result}_with_code ${with_code} PARENT_SCOPE)
endfunction()

# Of a machine-readable Debian copyright file, the paragraph whose Files field names files (for
# example "*", the files that no other paragraph names), with its licence's whole text (from the
# stand-alone "License:" paragraph when it only names it); the whole file when there is no such paragraph.
function(copyright_paragraph copyright files result)
  file(READ ${copyright} content)
  string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" pattern "${files}")
  if(NOT content MATCHES "\n\n(Files:[^\n]*([\n][ \t][^\n]*)*[ \t]${pattern}\n)")
    set(${result} "${content}" PARENT_SCOPE)
    return()
  endif()
  string(FIND "${content}" "${CMAKE_MATCH_1}" at)
  string(SUBSTRING "${content}" ${at} -1 rest)
  string(FIND "${rest}\n\n" "\n\n" end)
  string(SUBSTRING "${rest}" 0 ${end} paragraph)
  if(paragraph MATCHES "\nLicense: ([^\n]+)$")
    string(FIND "${content}" "\n\nLicense: ${CMAKE_MATCH_1}\n" licence_at)
    if(NOT licence_at EQUAL -1)
      math(EXPR licence_at "${licence_at} + 2")
      string(SUBSTRING "${content}" ${licence_at} -1 licence)
      string(FIND "${licence}\n\n" "\n\n" end)
      string(SUBSTRING "${licence}" 0 ${end} licence)
      string(APPEND paragraph "\n\n${licence}")
    endif()
  endif()
  set(${result} "${paragraph}\n" PARENT_SCOPE)
endfunction()

# THIRD-PARTY-NOTICES.txt: for each Debian package that a linked input comes from, what was linked
# and the package's copyright file as Debian ships it (packages with the same file share one copy).
function(write_notices destination)
  set(inputs "")
  set(inputs_with_code "")
  foreach(map IN LISTS LINK_MAPS)
    if(NOT EXISTS ${map})
      fail("the link map ${map} is missing; build the programs first (scripts/package does).")
    endif()
    linked_inputs(${map} found)
    list(APPEND inputs ${found})
    list(APPEND inputs_with_code ${found_with_code})
  endforeach()
  list(REMOVE_DUPLICATES inputs)
  list(SORT inputs)
  set(copyrights "")
  foreach(input IN LISTS inputs)
    execute_process(COMMAND dpkg-query -S ${input} RESULT_VARIABLE status OUTPUT_VARIABLE owner ERROR_QUIET)
    if(NOT status EQUAL 0)
      file(REAL_PATH ${input} real)
      execute_process(COMMAND dpkg-query -S ${real} RESULT_VARIABLE status OUTPUT_VARIABLE owner ERROR_QUIET)
    endif()
    if(NOT status EQUAL 0)
      fail("no Debian package owns ${input}, which is linked into the programs, so its notice is unknown.")
    endif()
    string(REGEX REPLACE "^([^:,]+).*" "\\1" package "${owner}")
    set(copyright /usr/share/doc/${package}/copyright)
    if(NOT EXISTS ${copyright})
      fail("${copyright} (the notice of ${input}) is missing; reinstall ${package}.")
    endif()
    file(SHA256 ${copyright} key)
    list(APPEND copyrights ${key})
    set(file_${key} ${copyright})
    list(APPEND packages_${key} ${package})
    cmake_path(GET input FILENAME name)
    list(APPEND inputs_${key} ${name})
    if(input IN_LIST inputs_with_code)
      set(code_${key} ON)
    endif()
  endforeach()
  list(REMOVE_DUPLICATES copyrights)

  set(rule "------------------------------------------------------------------------------")
  set(text "Third-party notices for quenlith and tarrowby ${VERSION}\n\n")
  string(APPEND text "quenlith.exe and tarrowby.exe are under the MIT licence in LICENSE.txt. Besides our own\n"
    "code, the link put into them what is listed below of the runtime's libraries (from the ${COMPILER}\n"
    "release builds' link maps), each followed by the notice and licence that cover it.\n")
  if(NOTICES_NOTE)
    string(APPEND text "\n${NOTICES_NOTE}\n")
  endif()
  foreach(key IN LISTS copyrights)
    list(REMOVE_DUPLICATES packages_${key})
    list(REMOVE_DUPLICATES inputs_${key})
    list(JOIN packages_${key} ", " package_names)
    list(JOIN inputs_${key} ", " input_names)
    # Only the import names of a library whose members are imports: the licence of the package's own
    # files (its "Files: *" paragraph) covers them, not the notices of the code that stays out.
    if(code_${key})
      file(READ ${file_${key}} content)
      set(what "code linked in, ${input_names}")
      set(whence "its copyright file as Debian ships it, ${file_${key}}")
    else()
      copyright_paragraph(${file_${key}} "*" content)
      set(what "the names of the system functions imported through ${input_names} (no code: the linker writes the import thunks itself)")
      set(whence "the paragraph of the copyright file ${file_${key}} that covers these files, with its licence whole")
    endif()
    string(APPEND text "\n${rule}\nFrom the Debian package(s) ${package_names}: ${what}\n"
      "(${whence}):\n${rule}\n\n${content}")
  endforeach()
  # The headers whose inline functions the programs' own code compiled in: the paragraph of their
  # package's copyright file that names them.
  if(HEADER_FILE)
    execute_process(COMMAND dpkg-query -S ${HEADER_FILE} RESULT_VARIABLE status OUTPUT_VARIABLE owner ERROR_QUIET)
    if(NOT status EQUAL 0)
      fail("no Debian package owns ${HEADER_FILE}, whose inline functions the programs hold, so its notice is unknown.")
    endif()
    string(REGEX REPLACE "^([^:,]+).*" "\\1" package "${owner}")
    copyright_paragraph(/usr/share/doc/${package}/copyright "${HEADER_NOTICE_FILES}" content)
    string(APPEND text "\n${rule}\nFrom the Debian package ${package}: inline functions of its headers "
      "(${HEADER_NOTICE_FILES}),\ncompiled into the programs' own code (the paragraph of /usr/share/doc/${package}/copyright\n"
      "that covers them, with its licence whole):\n${rule}\n\n${content}")
  endif()
  write_crlf(${destination} "${text}")
endfunction()

# Signs the images in place with osslsigncode. The password never lies in a file: bash hands it to
# osslsigncode's -readpass as a pipe (/dev/fd/N, from printf, a builtin, so it is in no command
# line either), which is gone however the step ends. A time-stamp request that gets no answer ends
# after TIMESTAMP_SECONDS (60 unless given), with a line that says so.
if(NOT TIMESTAMP_SECONDS)
  set(TIMESTAMP_SECONDS 60)
endif()
function(sign_images)
  if(NOT EXISTS "${SIGN_PFX}")
    fail("the signing certificate ${SIGN_PFX} does not exist; give the path of a .pfx (PKCS#12) file.")
  endif()
  if(NOT DEFINED ENV{${password_variable}})
    fail("set ${password_variable} to the password of ${SIGN_PFX} (empty if it has none); it is never "
      "taken from the command line.")
  endif()
  foreach(tool osslsigncode bash timeout)
    string(TOUPPER ${tool} var)
    find_program(${var} ${tool})
    if(NOT ${var})
      fail("${tool} is not installed; scripts/setup installs it.")
    endif()
  endforeach()
  set(timestamp "")
  if(TIMESTAMP_URL)
    set(timestamp -ts ${TIMESTAMP_URL})
  endif()
  foreach(image IN LISTS ARGN)
    cmake_path(GET image FILENAME name)
    if(TIMESTAMP_URL)
      message(STATUS "make-download: signing ${name}, with a time stamp from ${TIMESTAMP_URL} (given up after "
        "${TIMESTAMP_SECONDS} s)")
    else()
      message(STATUS "make-download: signing ${name}")
    endif()
    file(REMOVE ${image}.signed)
    # bash runs its arguments after $0 ("sign"), with -readpass added; the password stays in the
    # environment.
    execute_process(COMMAND ${BASH} -c "exec \"$@\" -readpass <(printf %s \"$${password_variable}\")" sign
        ${TIMEOUT} --kill-after=5 ${TIMESTAMP_SECONDS}
        ${OSSLSIGNCODE} sign -pkcs12 ${SIGN_PFX} -h sha256 -n "quenlith and tarrowby ${VERSION}" ${timestamp}
        -in ${image} -out ${image}.signed
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(status EQUAL 124 OR status EQUAL 137)
      file(REMOVE ${image}.signed)
      fail("signing ${name} took more than ${TIMESTAMP_SECONDS} s: the time-stamp server ${TIMESTAMP_URL} did not "
        "answer. Try again later or give another --timestamp URL.")
    elseif(NOT status EQUAL 0)
      file(REMOVE ${image}.signed)
      fail("osslsigncode could not sign ${image} (${status}): check the certificate, its password in "
        "${password_variable} and the time-stamp URL:\n${out}")
    endif()
    file(RENAME ${image}.signed ${image})
  endforeach()
endfunction()

# One zip of the staged folder's files, in the given order, with nothing but names, dates and contents.
function(make_zip stage zip)
  set(entries "")
  foreach(name IN LISTS ARGN)
    list(APPEND entries ${FOLDER}/${name})
    file(CHMOD ${stage}/${FOLDER}/${name} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    run(touch -d @${fixed_date} ${stage}/${FOLDER}/${name})
  endforeach()
  file(REMOVE ${zip})
  find_program(ZIP zip)
  if(NOT ZIP)
    fail("zip is not installed; scripts/setup installs it.")
  endif()
  # -X: no owner or extra times, -D: no folder entries (unzip makes the folder from the names).
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${ZIP} -X -D -q ${zip} ${entries}
    WORKING_DIRECTORY ${stage} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    fail("zip could not make ${zip} (${status}):\n${out}")
  endif()
endfunction()

set(stage ${OUT}/stage)
file(REMOVE_RECURSE ${stage})
# Where an earlier version of this script kept the signing password in a file (an interrupted run
# left it there): removed by every run, signed or not.
file(REMOVE_RECURSE ${OUT}/signing)
file(MAKE_DIRECTORY ${stage}/programs/${FOLDER} ${stage}/debug/${FOLDER})
set(programs_dir ${stage}/programs/${FOLDER})
set(debug_dir ${stage}/debug/${FOLDER})

# Copies each of files into folder, and lists their names in result.
function(stage_files folder result)
  set(names "")
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS ${path})
      fail("${path} is missing; build the programs first (scripts/package does).")
    endif()
    cmake_path(GET path FILENAME name)
    file(COPY_FILE ${path} ${folder}/${name})
    list(APPEND names ${name})
  endforeach()
  set(${result} ${names} PARENT_SCOPE)
endfunction()
stage_files(${programs_dir} program_names ${PROGRAMS})
stage_files(${debug_dir} debug_names ${DEBUG_FILES})

if(SIGN_PFX)
  list(TRANSFORM program_names PREPEND ${programs_dir}/ OUTPUT_VARIABLE images)
  sign_images(${images})
endif()

# BUILDINFO.txt: the commit the programs were built from (marked "+modified" when the checkout differs
# from it), the Debian release, and the exact packages that made these bytes, as dpkg knows them now:
# the package of each tool as named and of the file it links to (clang-cl is a link of clang-tools-N
# to clang-N's clang), and the packages of the same source (llvm-toolchain-N) whose libraries the
# tool's program loads (libllvmN, libclang-cppN). The same commit and packages give the same bytes.
function(package_of path result)
  execute_process(COMMAND ${DPKG_QUERY} -S ${path} OUTPUT_VARIABLE owner ERROR_QUIET)
  # "clang-19: /usr/lib/llvm-19/bin/clang-cl"; the first package when several share the file.
  string(REGEX MATCH "^[^:, \n]+" package "${owner}")
  set(${result} "${package}" PARENT_SCOPE)
endfunction()

function(source_of package result)
  execute_process(COMMAND ${DPKG_QUERY} -W "-f=\${source:Package}" ${package} OUTPUT_VARIABLE source ERROR_QUIET)
  set(${result} "${source}" PARENT_SCOPE)
endfunction()

function(build_commit result)
  find_program(GIT git)
  if(NOT GIT OR NOT EXISTS "${SOURCE_DIR}/.git")
    set(${result} "unknown (not built from a git checkout)" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD RESULT_VARIABLE status OUTPUT_VARIABLE commit
    ERROR_VARIABLE said OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    fail("git could not name the commit of ${SOURCE_DIR}: ${said}")
  endif()
  # Changed, added or removed files that git does not ignore: then these bytes are not the commit's.
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain OUTPUT_VARIABLE changes ERROR_QUIET)
  if(NOT changes STREQUAL "")
    string(APPEND commit "+modified")
  endif()
  set(${result} "${commit}" PARENT_SCOPE)
endfunction()

function(write_buildinfo destination)
  find_program(DPKG_QUERY dpkg-query)
  if(NOT DPKG_QUERY)
    fail("dpkg-query is missing: BUILDINFO.txt names the Debian packages that built the programs, so the "
      "download is made on Debian or Ubuntu.")
  endif()
  set(packages "")
  foreach(tool IN LISTS BUILD_TOOLS ZIP)
    file(REAL_PATH ${tool} real)
    set(found "")
    foreach(path IN ITEMS ${tool} ${real})
      package_of(${path} package)
      if(NOT package STREQUAL "")
        list(APPEND found ${package})
      endif()
    endforeach()
    if(found STREQUAL "")
      fail("no Debian package owns ${tool}, which builds the programs; BUILDINFO.txt cannot name it. "
        "Build with the packages that scripts/setup installs.")
    endif()
    list(APPEND packages ${found})
    # The libraries a program loads that come from its own source package: the compiler and linker
    # themselves live in libllvmN and libclang-cppN.
    list(GET found -1 tool_package)
    source_of(${tool_package} tool_source)
    execute_process(COMMAND ldd ${real} OUTPUT_VARIABLE libraries ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0 AND NOT tool_source STREQUAL "")
      string(REGEX MATCHALL "=> /[^ ]+" libraries "${libraries}")
      foreach(library IN LISTS libraries)
        string(REGEX REPLACE "^=> " "" library "${library}")
        file(REAL_PATH ${library} library)
        package_of(${library} library_package)
        string(REGEX REPLACE ":.*" "" library_package "${library_package}")
        if(NOT library_package STREQUAL "")
          source_of(${library_package} library_source)
          if(library_source STREQUAL tool_source)
            list(APPEND packages ${library_package})
          endif()
        endif()
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES packages)
  list(SORT packages)
  set(release "unknown")
  if(EXISTS /etc/os-release)
    file(STRINGS /etc/os-release pretty REGEX "^PRETTY_NAME=")
    string(REGEX REPLACE "^PRETTY_NAME=\"?([^\"]*)\"?$" "\\1" release "${pretty}")
  endif()
  if(EXISTS /etc/debian_version)
    file(STRINGS /etc/debian_version debian_version LIMIT_COUNT 1)
    string(APPEND release " (debian_version ${debian_version})")
  endif()
  execute_process(COMMAND ${DPKG_QUERY} -W "-f=\${Package} \${Version} \${Architecture}\n" ${packages}
    RESULT_VARIABLE status OUTPUT_VARIABLE versions ERROR_VARIABLE said)
  if(NOT status EQUAL 0)
    fail("dpkg-query could not tell the versions of ${packages}: ${said}")
  endif()
  build_commit(commit)
  string(CONCAT text "Build information for quenlith and tarrowby ${VERSION}\n\n"
    "Source: commit ${commit}\n"
    "Built on ${release},\nby the ${COMPILER} builds of that source, with these Debian packages (package, version,\n"
    "architecture); the same commit and versions give the same bytes:\n\n${versions}")
  write_crlf(${destination} "${text}")
endfunction()

set(PROJECT_VERSION ${VERSION})
configure_file(${README_IN} ${programs_dir}/README.txt @ONLY NEWLINE_STYLE CRLF)
file(READ ${LICENSE_FILE} licence)
write_crlf(${programs_dir}/LICENSE.txt "${licence}")
write_notices(${programs_dir}/THIRD-PARTY-NOTICES.txt)
find_program(ZIP zip)
write_buildinfo(${programs_dir}/BUILDINFO.txt)

set(program_files ${program_names} LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt BUILDINFO.txt)
write_sums(${programs_dir}/SHA256SUMS ${programs_dir} ${program_files})
write_sums(${debug_dir}/SHA256SUMS-debug ${debug_dir} ${debug_names})

set(zip_names ${FOLDER}.zip ${FOLDER}-debug.zip)
make_zip(${stage}/programs ${OUT}/${FOLDER}.zip ${program_files} SHA256SUMS)
make_zip(${stage}/debug ${OUT}/${FOLDER}-debug.zip ${debug_names} SHA256SUMS-debug)
write_sums(${OUT}/SHA256SUMS ${OUT} ${zip_names})
