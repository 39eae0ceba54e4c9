# SPDX-License-Identifier: Apache-2.0
# qrm710.so must import the host framework's symbols under exactly the names
# in host_imports.txt, and no other host symbol: a real host's loader binds by
# these names, so one that differs makes dlopen fail on the gateway. The
# host runtime must define every one of them, or the tests and the probe
# would run against a framework the gateway does not have.
#
# -DPLUGIN, -DHOST (the host runtime library), -DNM (the target's nm), -DCXXFILT,
# -DLIST (host_imports.txt).
cmake_minimum_required(VERSION 3.25)
foreach(var PLUGIN HOST NM CXXFILT LIST)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

# The host's own names, as the outermost scope of a mangled symbol: a member
# of one of its classes, its vtable, VTT or type info (also in thunks), or its
# calendar function.
set(host_names "16VDeviceInterface|10KVXVDevice|11KVXSPDevice|8SPModbus|13KVXController|8Provider|19KVXSPDeviceProvider|9get_ttime")
set(host_symbol "^_Z(T[VTIS]|TC|Th[n0-9]+_|Tv[n0-9]+_[n0-9]+_)?N?[rVKRO]*(${host_names})")
# What the dependencies bring: versioned symbols (glibc, libstdc++, libgcc),
# JsonCpp's and Boost's namespaces, the sanitizers' runtimes and the
# toolchain's weak hooks.
set(dependency_symbol
    "^(_Z(T[VTIS]|Th[n0-9]+_)?N?[rVKRO]*(4Json|5boost)|__(asan|ubsan|tsan|lsan|sanitizer)_|_ITM_|__gmon_start__$)")

function(demangle out)
  execute_process(COMMAND ${CXXFILT} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${CXXFILT} failed")
  endif()
  string(REPLACE "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >" "std::string"
                 text "${text}")
  string(REPLACE "std::vector<rule_value, std::allocator<rule_value> >" "std::vector<rule_value>" text "${text}")
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/nm_symbols.cmake)

# The list: mangled name, whitespace, demangled form.
file(STRINGS "${LIST}" lines)
set(listed "")
set(written "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  if(NOT line MATCHES "^([^ \t]+)[ \t]+(.+)$")
    message(FATAL_ERROR "host_imports.txt: not a symbol and its demangled form: ${line}")
  endif()
  list(APPEND listed "${CMAKE_MATCH_1}")
  list(APPEND written "${CMAKE_MATCH_2}")
endforeach()
list(LENGTH listed count)
if(count EQUAL 0)
  message(FATAL_ERROR "host_imports.txt lists no symbol")
endif()

set(faults "")
demangle(demangled ${listed})
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET listed ${i} name)
  list(GET written ${i} expected)
  list(GET demangled ${i} actual)
  if(NOT name MATCHES "${host_symbol}")
    string(APPEND faults "\n  listed but not a host name: ${name}")
  endif()
  if(NOT actual STREQUAL expected)
    string(APPEND faults "\n  ${name} demangles to\n      ${actual}\n    not ${expected}")
  endif()
endforeach()

symbols(imported "${PLUGIN}" --undefined-only)
set(host_imports "")
foreach(entry IN LISTS imported)
  string(REGEX REPLACE "@.*$" "" name "${entry}")
  if(name MATCHES "${host_symbol}")
    list(APPEND host_imports "${name}")
  elseif(NOT entry MATCHES "@" AND NOT name MATCHES "${dependency_symbol}")
    string(APPEND faults "\n  imports ${name}, neither the host's nor a dependency's")
  endif()
endforeach()

foreach(i RANGE ${last})
  list(GET listed ${i} name)
  list(GET written ${i} form)
  if(NOT name IN_LIST host_imports)
    string(APPEND faults "\n  does not import ${form}\n      ${name}")
  endif()
endforeach()
set(unlisted "")
foreach(name IN LISTS host_imports)
  if(NOT name IN_LIST listed)
    list(APPEND unlisted "${name}")
  endif()
endforeach()
if(unlisted)
  demangle(forms ${unlisted})
  foreach(name form IN ZIP_LISTS unlisted forms)
    string(APPEND faults "\n  imports a host symbol outside the contract: ${form}\n      ${name}")
  endforeach()
endif()

symbols(host_defined "${HOST}" --defined-only)
foreach(i RANGE ${last})
  list(GET listed ${i} name)
  list(GET written ${i} form)
  if(NOT name IN_LIST host_defined)
    string(APPEND faults "\n  the host runtime does not define ${form}\n      ${name}")
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "qrm710.so and the host contract differ:${faults}")
endif()
message(STATUS "qrm710.so imports the host symbols of the contract, no other, and the host runtime defines them")
