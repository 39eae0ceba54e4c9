# SPDX-License-Identifier: Apache-2.0
# The layout check says what differs: given host_layout.txt with one value
# changed, one row missing and one row it cannot measure, it names each of the
# three and fails; given a manifest without a column for its processor, or a
# row it cannot read, it refuses the manifest. -DPROGRAM (check_host_layout),
# -DMANIFEST (host_layout.txt), -DWORK (a scratch directory), optional
# -DEMULATOR.
cmake_minimum_required(VERSION 3.25)
foreach(var PROGRAM MANIFEST WORK)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()
file(MAKE_DIRECTORY "${WORK}")
file(READ "${MANIFEST}" manifest)

# Runs the program on `text`; sets rc and out.
function(check_with name text)
  file(WRITE "${WORK}/${name}.txt" "${text}")
  execute_process(COMMAND ${EMULATOR} "${PROGRAM}" "${WORK}/${name}.txt" OUTPUT_VARIABLE output
                  ERROR_VARIABLE output RESULT_VARIABLE status TIMEOUT 120)
  set(rc "${status}" PARENT_SCOPE)
  set(out "${output}" PARENT_SCOPE)
endfunction()

set(faults "")
# Notes a fault unless the last run exited with `code` and said `said` (a
# regular expression).
macro(expect code said what)
  if(NOT rc EQUAL ${code} OR NOT out MATCHES "${said}")
    string(APPEND faults "\n  ${what}: exit ${rc}, not ${code} with '${said}'; said:\n${out}")
  endif()
endmacro()

# One value moved (both columns one byte on), a row gone, a row unknown.
string(REGEX REPLACE "\n(offset +SPModbus::modbus_flag +)([0-9]+) +([0-9]+)" "\n\\19\\2 9\\3" changed "${manifest}")
string(REGEX REPLACE "\nslots +Provider +[0-9]+ +[0-9]+" "" changed "${changed}")
string(APPEND changed "size    Gateway::spare   1   1\n")
if(changed STREQUAL manifest)
  message(FATAL_ERROR "${MANIFEST}: the rows this check changes are not there")
endif()
check_with(changed "${changed}")
foreach(said "offset SPModbus::modbus_flag: expected 9[0-9]+, found [0-9]+" "slots Provider: not in the manifest, found 2"
             "size Gateway::spare: expected 1, not measured" "differs from the plug-in's in 3 of ")
  expect(1 "${said}" "a manifest that differs")
endforeach()

# The manifest as it is agrees; without this processor's column, or with a
# row short of a cell, it is refused.
check_with(same "${manifest}")
expect(0 "entries agree" "the manifest itself")
string(REGEX REPLACE "\nkind +name +[^\n]+" "\nkind name sparc64" no_column "${manifest}")
check_with(no_column "${no_column}")
expect(2 "no column for " "a manifest without this processor")
string(APPEND short_row "${manifest}" "size SPModbus\n")
check_with(short_row "${short_row}")
expect(2 "not a row of" "a row short of its cells")

if(faults)
  message(FATAL_ERROR "check_host_layout:${faults}")
endif()
message(STATUS "check_host_layout names what differs and refuses a manifest it cannot use")
