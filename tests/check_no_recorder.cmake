# SPDX-License-Identifier: Apache-2.0
# The field tool carries no test machinery: neither the probe nor any library
# of the project it loads (the host runtime, the plug-in) defines a function of
# the test recorder. Reads every symbol, the local ones included, demangled.
# Needs NM and FILES (a list).
foreach(var NM FILES)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

set(found "")
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${NM} -C --defined-only ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    # A stripped object has no symbol table: its dynamic symbols still tell.
    execute_process(COMMAND ${NM} -C -D --defined-only ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  foreach(line IN LISTS lines)
    if(line MATCHES "standin::|(^| )(set_recording|fix_calendar|clear_calls|calls)\\(")
      list(APPEND found "${file}: ${line}")
    endif()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " listed)
  message(FATAL_ERROR "the field tool defines test recorder functions:\n  ${listed}")
endif()
list(LENGTH FILES count)
message(STATUS "no recorder function in ${count} files: ${FILES}")
