# SPDX-License-Identifier: Apache-2.0
# Installing and packaging. Three components, each a Debian package of its
# own, made by `cpack` in the build directory; the first two for the build's
# architecture (mipsel for the cross build, the build machine's otherwise):
#   plugin  qrm710:       qrm710.so and the integration guide; the gateway
#                         brings its own host
#   probe   qrm710-probe: the probe (its simulated meter built in), its private
#                         host runtime and its man page
#   dev     qrm710-dev:   for whoever builds a host or a client (Architecture:
#                         all): the codes' and the record's headers, the
#                         register map as data, the host layout manifest and
#                         its check, the integration guide
# The test recorder and the tests are this machine's and never installed.
# Each package carries the copyright file and changelog Debian asks for.
include(${CMAKE_CURRENT_LIST_DIR}/dependencies.cmake)

set(QRM710_DEB_MAINTAINER "qrm710 maintainers <qrm710@example.org>"
    CACHE STRING "Maintainer of the Debian packages (a name and an address lintian accepts)")

# The changelog's latest entry names the version the packages carry.
set(qrm710_changelog "${PROJECT_SOURCE_DIR}/packaging/changelog")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${qrm710_changelog}")
file(STRINGS "${qrm710_changelog}" qrm710_changelog_lines)
list(GET qrm710_changelog_lines 0 qrm710_changelog_head)
if(NOT qrm710_changelog_head MATCHES "^qrm710 \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog's latest entry is not for ${PROJECT_VERSION} (${qrm710_changelog_head}): "
                      "add one for this version")
endif()
# Its date dates the man page too, so that a rebuild makes the same package.
foreach(line IN LISTS qrm710_changelog_lines)
  if(line MATCHES "^ -- .*>  (.+)$")
    execute_process(COMMAND date -u -d "${CMAKE_MATCH_1}" +%s OUTPUT_VARIABLE qrm710_release_epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    break()
  endif()
endforeach()

# Compressed as Debian ships them (gzip -9n: no name, no time stamp).
function(qrm710_gzip output input)
  add_custom_command(OUTPUT "${output}"
    COMMAND gzip -9nc "${input}" > "${output}"
    DEPENDS "${input}"
    VERBATIM)
endfunction()
set(qrm710_doc_build "${CMAKE_BINARY_DIR}/packaging")
qrm710_gzip("${qrm710_doc_build}/changelog.gz" "${qrm710_changelog}")
set(qrm710_package_files "${qrm710_doc_build}/changelog.gz")

# Each package's copyright and changelog, in its own doc directory.
function(qrm710_package_docs package component)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${qrm710_doc_build}/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}" COMPONENT ${component})
endfunction()

set(qrm710_guide "${PROJECT_SOURCE_DIR}/docs/integration.md")
install(TARGETS qrm710 LIBRARY DESTINATION "${QRM710_PLUGIN_DIR}" COMPONENT plugin)
install(FILES "${qrm710_guide}" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/qrm710" COMPONENT plugin)
qrm710_package_docs(qrm710 plugin)
set(qrm710_components plugin)

# The register map the -dev package ships is written by a program built from
# the driver's own table, run through the emulator in a cross build: without
# one there is no -dev package (it is the same package from any build).
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(WARNING "no emulator for ${CMAKE_SYSTEM_PROCESSOR}: no qrm710-dev package from this build")
else()
  add_executable(qrm710_register_map_tsv "${PROJECT_SOURCE_DIR}/packaging/register_map_tsv.cpp")
  target_include_directories(qrm710_register_map_tsv PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(qrm710_register_map_tsv PRIVATE Boost::headers)
  set(qrm710_register_map "${qrm710_doc_build}/register_map.tsv")
  add_custom_command(OUTPUT "${qrm710_register_map}"
    COMMAND qrm710_register_map_tsv > "${qrm710_register_map}"
    DEPENDS qrm710_register_map_tsv
    VERBATIM)
  list(APPEND qrm710_package_files "${qrm710_register_map}")
  install(FILES "${PROJECT_SOURCE_DIR}/meter/qrm710_codes.h" "${PROJECT_SOURCE_DIR}/meter/qrm710_data.h"
          DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/qrm710" COMPONENT dev)
  install(FILES "${qrm710_register_map}" "${PROJECT_SOURCE_DIR}/tests/host_layout.txt"
                "${PROJECT_SOURCE_DIR}/tests/check_host_layout.cpp"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/qrm710" COMPONENT dev)
  install(FILES "${qrm710_guide}" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/qrm710-dev" COMPONENT dev)
  qrm710_package_docs(qrm710-dev dev)
  list(APPEND qrm710_components dev)
endif()

if(TARGET qrm710-probe)
  set_target_properties(qrm710-probe PROPERTIES INSTALL_RPATH "$ORIGIN/${QRM710_PROBE_LIBDIR_FROM_BINDIR}")
  target_link_options(qrm710-probe PRIVATE -Wl,--enable-new-dtags)
  install(TARGETS qrm710-probe RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT probe)
  install(TARGETS qrm710host LIBRARY DESTINATION "${QRM710_PROBE_LIBDIR}" COMPONENT probe)
  qrm710_package_docs(qrm710-probe probe)
  list(APPEND qrm710_components probe)

  # qrm710-probe(1), made by help2man from the probe's --help (so from its
  # option table: an option added there is in the page at the next build),
  # with the files and examples of packaging/qrm710-probe.h2m.in. A cross
  # build's probe answers --help through the emulator, under its own name,
  # which help2man takes for the page's.
  find_program(QRM710_HELP2MAN help2man REQUIRED)
  set(QRM710_PACKAGED_PLUGIN "/usr/${QRM710_PLUGIN_DIR}/qrm710.so")
  if(IS_ABSOLUTE "${QRM710_PLUGIN_DIR}")
    set(QRM710_PACKAGED_PLUGIN "${QRM710_PLUGIN_DIR}/qrm710.so")
  endif()
  set(QRM710_PACKAGED_RUNTIME "/usr/${QRM710_PROBE_LIBDIR}/libqrm710host.so")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/qrm710-probe.h2m.in" "${qrm710_doc_build}/qrm710-probe.h2m" @ONLY)
  set(qrm710_help_probe "$<TARGET_FILE:qrm710-probe>")
  if(CMAKE_CROSSCOMPILING)
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
      message(FATAL_ERROR "the probe's man page needs the probe's --help: no emulator for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
    set(qrm710_help_probe "${qrm710_doc_build}/emulated/qrm710-probe")
    file(GENERATE OUTPUT "${qrm710_help_probe}"
         CONTENT "#!/bin/sh\nexec \"${emulator}\" \"$<TARGET_FILE:qrm710-probe>\" \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
  set(qrm710_manpage "${qrm710_doc_build}/qrm710-probe.1")
  add_custom_command(OUTPUT "${qrm710_manpage}"
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${qrm710_release_epoch}
            ${QRM710_HELP2MAN} --no-info --section=1 --version-string=${PROJECT_VERSION}
            "--name=run the qrm710 meter driver as the gateway's host does"
            "--include=${qrm710_doc_build}/qrm710-probe.h2m" "--output=${qrm710_manpage}" "${qrm710_help_probe}"
    DEPENDS qrm710-probe "${qrm710_doc_build}/qrm710-probe.h2m"
    VERBATIM)
  qrm710_gzip("${qrm710_manpage}.gz" "${qrm710_manpage}")
  list(APPEND qrm710_package_files "${qrm710_manpage}.gz")
  install(FILES "${qrm710_manpage}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT probe)
endif()
add_custom_target(qrm710_package_files ALL DEPENDS ${qrm710_package_files})

# Debian's name for the target architecture. dpkg --print-architecture (CPack's
# default) names the build machine's, wrong for a cross build.
set(qrm710_deb_arch_default "")
if(CMAKE_CROSSCOMPILING)
  set(qrm710_deb_arches
      "mipsel-linux-gnu=mipsel" "mips-linux-gnu=mips" "arm-linux-gnueabihf=armhf" "arm-linux-gnueabi=armel"
      "aarch64-linux-gnu=arm64" "x86_64-linux-gnu=amd64" "i386-linux-gnu=i386")
  foreach(pair IN LISTS qrm710_deb_arches)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 triplet)
    list(GET pair 1 deb_arch)
    if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL triplet)
      set(qrm710_deb_arch_default "${deb_arch}")
    endif()
  endforeach()
  if(NOT qrm710_deb_arch_default)
    message(WARNING "No Debian architecture known for ${CMAKE_LIBRARY_ARCHITECTURE}; set QRM710_DEB_ARCH")
  endif()
endif()
set(QRM710_DEB_ARCH "${qrm710_deb_arch_default}"
    CACHE STRING "Debian architecture of the packages (empty: the build machine's)")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "qrm710")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "qrm710 maintainers")
set(CPACK_PACKAGE_CONTACT "${QRM710_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES TRUE)

# One package a component, named as Debian knows them.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${qrm710_components})
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE "qrm710")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
if(QRM710_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${QRM710_DEB_ARCH}")
endif()

# Descriptions: the summary, then lines within Debian's 80 columns.
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME "qrm710")
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION "misc")
qrm710_runtime_depends(CPACK_DEBIAN_PLUGIN_PACKAGE_DEPENDS qrm710)
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION
    "three-phase power meter driver for the gateway's data-acquisition host
qrm710.so is the plug-in the gateway's host loads to poll a three-phase
power meter over its Modbus master. Each round reads the meter's measurement
and energy registers, publishes them as a packed record and serves the decoded
measurements as a JSON snapshot; clients can also write meter registers.
.
The host framework's symbols are left to the host that loads it. The package
holds the integration guide: what a host provides, calls and may rely on.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME "qrm710-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE "all")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "what a host or a client of the qrm710 meter driver builds against
The headers of what a host and its clients exchange with a qrm710 device:
the control codes, command statuses and value messages (qrm710_codes.h) and
the packed 155-byte record published under data id 5156 (qrm710_data.h,
built on the host's calendar value); the meter's register map as a
tab-separated file; and the integration guide.
.
It also holds the host framework's layout that qrm710.so is built for (object
sizes, field offsets, virtual slots) and the program that compares it with a
host's own headers.")

set(CPACK_DEBIAN_PROBE_PACKAGE_NAME "qrm710-probe")
set(CPACK_DEBIAN_PROBE_PACKAGE_SECTION "utils")
qrm710_runtime_depends(qrm710_probe_depends qrm710-probe)
# The probe loads the plug-in of its own release: its host runtime is built
# for that plug-in's imports.
set(CPACK_DEBIAN_PROBE_PACKAGE_DEPENDS "qrm710 (= ${PROJECT_VERSION}), ${qrm710_probe_depends}")
set(CPACK_DEBIAN_PROBE_DESCRIPTION
    "field tool that runs the qrm710 meter driver as the gateway's host does
qrm710-probe loads qrm710.so and polls meters through it over Modbus RTU (a
serial or RS-485 port) or Modbus TCP, printing every round's measurements or
the driver's JSON snapshot; it can write meter registers and scan a line for
meters. Without a line it polls a simulated meter of its own on a loopback
port.
.
It carries its own host runtime, in a directory of its own, so that the
gateway's host framework is never taken for it, nor it for the framework.")

include(CPack)
