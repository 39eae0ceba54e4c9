# SPDX-License-Identifier: Apache-2.0
# The unpacked qrm710-dev package used as a host's builder uses it:
# - each header compiles alone (twice included, with what it promises in
#   use), qrm710_codes.h with nothing else, qrm710_data.h with only the host's
#   headers (its record is built on the host's calendar value);
# - the packaged check_host_layout.cpp compiles against host/ (standing for a
#   host's own headers) and finds its layout to be the packaged manifest's,
#   run for the build's processor (through EMULATOR in a cross build);
# - the packaged register map says, row by row, what the tests' own map
#   (TESTS_MAP, written from the meter's documentation) does: id, key, raw
#   type, divisor, and the register address and record offset that the block
#   and word stand for.
# Needs ROOT (the unpacked package), HOST_HEADERS, CXX, DEPENDENCY_HEADERS
# (JsonCpp's and Boost's include directories), TESTS_MAP, WORK; optional
# CXXFLAGS, EMULATOR.
cmake_minimum_required(VERSION 3.25)
foreach(var ROOT HOST_HEADERS CXX DEPENDENCY_HEADERS TESTS_MAP WORK)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
separate_arguments(flags UNIX_COMMAND "${CXXFLAGS}")
list(APPEND flags -std=c++17 -Wall -Wextra -Werror)
set(host_include "-I${HOST_HEADERS}")
foreach(dir IN LISTS DEPENDENCY_HEADERS)
  list(APPEND host_include "-I${dir}")
endforeach()
set(faults "")

# header | what else it needs (- nothing, host the host's headers) | a use
# (a statement, its semicolon left out: rows are CMake list items).
set(headers
    "qrm710_codes.h|-|static_assert(qrm710::snapshot_text == 801 && qrm710::confirmed == 1, \"codes\")"
    "qrm710_data.h|host|static_assert(sizeof(QRM710_Data_t) == 155, \"the record\")")
foreach(row IN LISTS headers)
  string(REPLACE "|" ";" cells "${row}")
  list(GET cells 0 header)
  list(GET cells 1 needs)
  list(GET cells 2 use)
  set(source "${WORK}/alone_${header}.cpp")
  file(WRITE "${source}" "#include <qrm710/${header}>\n#include <qrm710/${header}>\n${use};\n")
  set(include "-I${ROOT}/usr/include")
  if(needs STREQUAL "host")
    list(APPEND include ${host_include})
  endif()
  execute_process(COMMAND "${CXX}" ${flags} ${include} -fsyntax-only "${source}" OUTPUT_VARIABLE out
                  ERROR_VARIABLE out RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc EQUAL 0)
    string(APPEND faults "\n  ${header} does not compile alone (${include}):\n${out}")
  endif()
endforeach()

# The layout check, built and run as the guide tells an integrator to.
set(share "${ROOT}/usr/share/qrm710")
set(program "${WORK}/check_host_layout")
execute_process(COMMAND "${CXX}" ${flags} ${host_include} "${share}/check_host_layout.cpp" -o "${program}"
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  string(APPEND faults "\n  check_host_layout.cpp does not build against ${HOST_HEADERS}:\n${out}")
else()
  execute_process(COMMAND ${EMULATOR} "${program}" "${share}/host_layout.txt" OUTPUT_VARIABLE out ERROR_VARIABLE out
                  RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc EQUAL 0)
    string(APPEND faults "\n  the packaged layout check and manifest disagree with host/ (exit ${rc}):\n${out}")
  endif()
endif()

# Rows of a tab-separated map as lists named <prefix>_<n>, and the column
# names from its header row (`header_comment`: the header is a comment).
function(read_map prefix path header_comment)
  file(STRINGS "${path}" lines ENCODING UTF-8)
  set(count 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^# id\t" AND header_comment)
      string(REGEX REPLACE "^# " "" line "${line}")
    elseif(line MATCHES "^(#|$)")
      continue()
    endif()
    string(REPLACE "\t" ";" cells "${line}")
    if(NOT DEFINED columns)
      set(columns "${cells}")
      continue()
    endif()
    set(${prefix}_${count} "${cells}" PARENT_SCOPE)
    math(EXPR count "${count} + 1")
  endforeach()
  set(${prefix}_columns "${columns}" PARENT_SCOPE)
  set(${prefix}_count ${count} PARENT_SCOPE)
endfunction()
function(cell out prefix row name)
  list(FIND ${prefix}_columns "${name}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${prefix}: no column ${name} (${${prefix}_columns})")
  endif()
  list(GET ${prefix}_${row} ${at} value)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

read_map(shipped "${share}/register_map.tsv" FALSE)
read_map(oracle "${TESTS_MAP}" TRUE)
# Where the documentation puts each block: first register, first byte in the
# record.
set(address_measure 5505)
set(offset_measure 4)
set(address_energy 5069)
set(offset_energy 132)
if(NOT shipped_count EQUAL oracle_count)
  string(APPEND faults "\n  register_map.tsv has ${shipped_count} rows, the tests' map ${oracle_count}")
else()
  math(EXPR last "${oracle_count} - 1")
  foreach(row RANGE ${last})
    foreach(name id block word raw divisor key)
      cell(${name} oracle ${row} ${name})
    endforeach()
    if(block STREQUAL "update_time")
      set(expected "${id};${key};-;0;148;calendar;1")
    else()
      set(registers 1)
      if(raw STREQUAL "s32")
        set(registers 2)
      endif()
      math(EXPR address "${address_${block}} + ${word}")
      math(EXPR offset "${offset_${block}} + 2 * ${word}")
      set(expected "${id};${key};${address};${registers};${offset};${raw};${divisor}")
    endif()
    set(found "")
    foreach(name id key address registers offset raw divisor)
      cell(value shipped ${row} ${name})
      list(APPEND found "${value}")
    endforeach()
    if(NOT found STREQUAL expected)
      string(APPEND faults "\n  register_map.tsv row ${row}: ${found}, not ${expected}")
    endif()
  endforeach()
endif()

if(faults)
  message(FATAL_ERROR "qrm710-dev:${faults}")
endif()
message(STATUS "qrm710-dev: the headers compile alone, the layout check agrees, the register map is the tests' "
               "(${shipped_count} rows)")
