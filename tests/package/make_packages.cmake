# SPDX-License-Identifier: Apache-2.0
# Makes the build's Debian packages afresh with cpack, then unpacks each into
# unpacked/<package>/ (what it holds) and all of them into root/ (a gateway
# with both installed), for the package checks and the packaged probe's runs.
# Needs BINARY_DIR, CPACK.
cmake_minimum_required(VERSION 3.25)
foreach(var BINARY_DIR CPACK)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

set(packages "${BINARY_DIR}/packages")
file(REMOVE_RECURSE "${packages}")
execute_process(COMMAND ${CPACK} -G DEB --config "${BINARY_DIR}/CPackConfig.cmake"
                WORKING_DIRECTORY "${BINARY_DIR}" OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${out}")
endif()
file(GLOB debs "${packages}/*.deb")
if(NOT debs)
  message(FATAL_ERROR "cpack made no package:\n${out}")
endif()
foreach(deb IN LISTS debs)
  get_filename_component(file "${deb}" NAME)
  string(REGEX REPLACE "_.*" "" package "${file}")
  foreach(into "unpacked/${package}" "root")
    file(MAKE_DIRECTORY "${packages}/${into}")
    execute_process(COMMAND dpkg-deb -x "${deb}" "${packages}/${into}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-deb -x ${deb} failed")
    endif()
  endforeach()
  file(SIZE "${deb}" size)
  message(STATUS "${file}: ${size} bytes")
endforeach()
