# SPDX-License-Identifier: Apache-2.0
# What the export and package checks read off a shipped object with readelf:
# the libraries it needs against cmake/dependencies.cmake, and the hardening
# every Debian object has. Needs READELF.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/dependencies.cmake)

# readelf's dynamic section and program headers of `file`.
function(elf_dynamic out file)
  execute_process(COMMAND ${READELF} -d -l -W ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${file}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The NEEDED entries of readelf's text, in its order.
function(elf_needed out text)
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" entries "${text}")
  set(needed "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE ".*\\[([^]]+)\\]$" "\\1" library "${entry}")
    list(APPEND needed "${library}")
  endforeach()
  set(${out} "${needed}" PARENT_SCOPE)
endfunction()

# Relocations read-only after start-up (a GNU_RELRO segment) and every symbol
# bound at load (BIND_NOW, or NOW among the FLAGS_1).
function(check_hardened file text)
  get_filename_component(name "${file}" NAME)
  if(NOT text MATCHES "\n +GNU_RELRO ")
    message(FATAL_ERROR "${name} has no RELRO segment (link with -z relro)")
  endif()
  if(NOT text MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW" AND NOT text MATCHES "\\(FLAGS_1\\)[^\n]* NOW")
    message(FATAL_ERROR "${name} is not bound at load: no BIND_NOW (link with -z now)")
  endif()
endfunction()

# Every library `file` needs is one that our `package`'s objects may need, by
# the dependency list, or one of `also` (a private library of the package, a
# sanitizer's runtime: regular expressions). Sets `out` to the list's Debian
# packages those libraries come from.
function(check_needed out file package text also)
  get_filename_component(name "${file}" NAME)
  qrm710_allowed_libraries(allowed "${package}")
  elf_needed(needed "${text}")
  set(debs "")
  foreach(library IN LISTS needed)
    if(library IN_LIST allowed)
      qrm710_runtime_library(row "${library}" "${package}")
      list(APPEND debs "${row_package}")
      continue()
    endif()
    set(expected FALSE)
    foreach(pattern IN LISTS also)
      if(library MATCHES "^(${pattern})$")
        set(expected TRUE)
      endif()
    endforeach()
    if(NOT expected)
      message(FATAL_ERROR "${name} needs ${library}, which cmake/dependencies.cmake does not list for ${package} "
                          "(it lists ${allowed})")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES debs)
  set(${out} "${debs}" PARENT_SCOPE)
endfunction()
