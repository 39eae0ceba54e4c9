# qrm710.so exports get_providers and nothing of its own classes, needs only
# the C++ runtime, the C and maths libraries, the GCC runtime and JsonCpp. The
# host framework's symbols it leaves to the loading process are checked by
# check_host_imports.cmake.
foreach(var PLUGIN NM READELF)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/nm_symbols.cmake)
symbols(exported "${PLUGIN}" --defined-only)
if(NOT exported STREQUAL "get_providers")
  message(FATAL_ERROR "qrm710.so must export get_providers alone, exports: ${exported}")
endif()

execute_process(COMMAND ${READELF} -d ${PLUGIN} OUTPUT_VARIABLE dynamic)
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" lib "${entry}")
  # A sanitizer build also needs its sanitizers' runtimes.
  if(SANITIZER_RUNTIMES AND lib MATCHES "^lib(${SANITIZER_RUNTIMES})\\.so")
    continue()
  endif()
  if(NOT lib MATCHES "^lib(stdc\\+\\+|c|m|gcc_s|jsoncpp)\\.so")
    message(FATAL_ERROR "qrm710.so needs ${lib}; only the C++ and C runtimes and JsonCpp are expected")
  endif()
endforeach()
string(FIND "${dynamic}" "libjsoncpp" jsoncpp_at)
if(jsoncpp_at EQUAL -1)
  message(FATAL_ERROR "qrm710.so must link JsonCpp dynamically")
endif()
message(STATUS "qrm710.so exports ${exported}; needs ${needed}")
