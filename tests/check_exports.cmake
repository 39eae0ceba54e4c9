# SPDX-License-Identifier: Apache-2.0
# qrm710.so exports get_providers and nothing of its own classes, needs only
# the libraries cmake/dependencies.cmake lists for the qrm710 package (JsonCpp
# dynamically among them), and has RELRO and BIND_NOW. The host framework's
# symbols it leaves to the loading process are checked by
# check_host_imports.cmake. Run on the built plug-in and, by the package check,
# on the packaged one.
cmake_minimum_required(VERSION 3.25)
foreach(var PLUGIN NM READELF)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/nm_symbols.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/elf_checks.cmake)
symbols(exported "${PLUGIN}" --defined-only)
if(NOT exported STREQUAL "get_providers")
  message(FATAL_ERROR "qrm710.so must export get_providers alone, exports: ${exported}")
endif()

elf_dynamic(dynamic "${PLUGIN}")
# A sanitizer build also needs its sanitizers' runtimes.
set(sanitizer_runtimes "")
if(SANITIZER_RUNTIMES)
  set(sanitizer_runtimes "lib(${SANITIZER_RUNTIMES})\\.so.*")
endif()
check_needed(debs "${PLUGIN}" qrm710 "${dynamic}" "${sanitizer_runtimes}")
elf_needed(needed "${dynamic}")
if(NOT needed MATCHES "(^|;)libjsoncpp\\.so")
  message(FATAL_ERROR "qrm710.so must link JsonCpp dynamically")
endif()
check_hardened("${PLUGIN}" "${dynamic}")
message(STATUS "qrm710.so exports ${exported}; needs ${needed} (from ${debs}); RELRO, BIND_NOW")
