# SPDX-License-Identifier: Apache-2.0
# Shared by the plug-in's export and import checks; needs NM.

# Symbol names of one kind in a library, versions stripped.
function(symbols out library kind)
  execute_process(COMMAND ${NM} -D ${kind} ${library} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${library}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
