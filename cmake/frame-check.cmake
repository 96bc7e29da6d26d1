# Whether functions of a built image keep a frame pointer: cmake -DIMAGE=quenlith.exe
# -DFUNCTIONS="main;Func1;SendLogText" [-DLLVM_BIN=folder] -P frame-check.cmake. For the test suites on
# Linux and the Windows workflow alike (LLVM's tools on both). Prints a line per function, and fails
# when one has no frame.
#
# A stack captured at event time by walking frames (the monitor's stack view) goes from EBP to the
# saved EBP of the caller: each function must push the caller's frame pointer and make its own from
# the stack pointer, before it calls anything. The symbols come from the debug file beside the image
# (NAME.exe.debug, MinGW's DWARF copy) or from its PDB (NAME.pdb), since the image has none.
cmake_minimum_required(VERSION 3.25)

if(NOT IMAGE OR NOT FUNCTIONS)
  message(FATAL_ERROR "frame-check: give -DIMAGE=<exe> and -DFUNCTIONS=<names>.")
endif()
set(hints "")
if(LLVM_BIN)
  set(hints HINTS ${LLVM_BIN} NO_DEFAULT_PATH)
endif()
foreach(tool llvm-objdump llvm-nm llvm-pdbutil)
  string(MAKE_C_IDENTIFIER ${tool} var)
  find_program(${var} NAMES ${tool} ${hints})
  if(NOT ${var})
    message(FATAL_ERROR "frame-check: ${tool} was not found (looked in ${LLVM_BIN} or on PATH); install LLVM (Debian's llvm, or LLVM for Windows).")
  endif()
endforeach()

function(run result)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "frame-check: '${command}' failed (${status}):\n${err}")
  endif()
  set(${result} "${out}" PARENT_SCOPE)
endfunction()

# A function's name as the symbol tables write it: C (with the 32-bit underscore), Itanium C++
# (_Z5Func1Pv) or Microsoft C++ (?Func1@@YAHPAX@Z).
function(symbol_regex name result)
  set(${result} "(_?${name}|_?_Z[0-9]+${name}[A-Za-z0-9_]*|\\?${name}@@[^ `]*)" PARENT_SCOPE)
endfunction()

# name -> address, for each of FUNCTIONS.
cmake_path(REPLACE_EXTENSION IMAGE LAST_ONLY .pdb OUTPUT_VARIABLE pdb)
if(EXISTS ${IMAGE}.debug)
  run(symbols ${llvm_nm} --defined-only ${IMAGE}.debug)
  foreach(name IN LISTS FUNCTIONS)
    symbol_regex(${name} pattern)
    if(symbols MATCHES "(^|\n)([0-9a-f]+) [Tt] ${pattern}\n")
      set(address_${name} ${CMAKE_MATCH_2})
    endif()
  endforeach()
elseif(EXISTS ${pdb})
  run(publics ${llvm_pdbutil} dump -publics ${pdb})
  run(headers ${llvm_objdump} -h ${IMAGE})
  foreach(name IN LISTS FUNCTIONS)
    symbol_regex(${name} pattern)
    # "S_PUB32 [size = 20] `_main`\n flags = function, addr = 0001:0368": section 1, offset 368.
    if(publics MATCHES "`${pattern}`\n[ ]+flags = function, addr = ([0-9]+):([0-9]+)")
      math(EXPR index "${CMAKE_MATCH_2} - 1")
      set(offset ${CMAKE_MATCH_3})
      if(headers MATCHES "\n +${index} [^ ]+ +[0-9a-f]+ ([0-9a-f]+)")
        math(EXPR address "0x${CMAKE_MATCH_1} + ${offset}" OUTPUT_FORMAT HEXADECIMAL)
        string(REGEX REPLACE "^0x" "" address_${name} ${address})
      endif()
    endif()
  endforeach()
else()
  message(FATAL_ERROR "frame-check: neither ${IMAGE}.debug nor ${pdb} is there: the image's symbols are needed.")
endif()

set(failures 0)
foreach(name IN LISTS FUNCTIONS)
  if(NOT address_${name})
    message("${name}: not found in the symbols of ${IMAGE} (inlined, or renamed?)")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  math(EXPR stop "0x${address_${name}} + 48" OUTPUT_FORMAT HEXADECIMAL)
  run(listing ${llvm_objdump} -d -M intel --no-show-raw-insn --start-address=0x${address_${name}}
    --stop-address=${stop} ${IMAGE})
  # The prologue: the instructions before the first call, jump or return.
  string(REGEX MATCHALL "\n *[0-9a-f]+:[ \t]+[^\n]+" lines "${listing}")
  set(prologue "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n *[0-9a-f]+:[ \t]+" "" instruction "${line}")
    string(REGEX REPLACE "[ \t]+" " " instruction "${instruction}")
    if(instruction MATCHES "^(call|jmp|ret|j[a-z]+) ")
      break()
    endif()
    list(APPEND prologue "${instruction}")
  endforeach()
  list(JOIN prologue "; " text)
  # push ebp, then ebp made from esp right after it. A 64-bit frame may save more registers and
  # allocate first, then set rbp from rsp (lea rbp, [rsp + N]), as the x64 unwind data describes.
  set(frame32 "push ebp; mov ebp, esp")
  set(frame64 "push rbp; (push r[a-z0-9]+; )*(sub rsp, [0-9a-fx]+; )?(mov rbp, rsp|lea rbp, \\[rsp[^]]*\\])")
  if(text MATCHES "(^|; )(${frame32}|${frame64})(;|$)")
    message("${name}: frame (${CMAKE_MATCH_2}) at 0x${address_${name}}")
  else()
    message("${name}: no frame pointer at 0x${address_${name}}: ${text}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "frame-check: ${failures} function(s) of ${IMAGE} keep no EBP/RBP frame: build with "
    "/Oy- (MSVC, clang-cl) or -fno-omit-frame-pointer (GCC, Clang).")
endif()
