# SPDX-License-Identifier: Apache-2.0
# Where the packages put what they ship, relative to the install prefix (/usr
# in the packages). Read before the folders, which compile some of it in.
include(GNUInstallDirs)

set(QRM710_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/kvx/plugins"
    CACHE STRING "Where the host loads plug-ins from: relative to the install prefix, or absolute")

# The probe's host runtime: a directory of the probe package's own, found
# through the probe's RUNPATH only, so that no other program (the gateway's
# host above all) can take it for the host framework.
set(QRM710_PROBE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/qrm710-probe")

# From the probe's directory: its runtime library's directory (for $ORIGIN),
# and the plug-in as the qrm710 package installs it (absolute when the plug-in
# directory is).
function(qrm710_from_bindir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    file(RELATIVE_PATH relative "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${dir}")
    set(${out} "${relative}" PARENT_SCOPE)
  endif()
endfunction()
qrm710_from_bindir(QRM710_PROBE_LIBDIR_FROM_BINDIR "${QRM710_PROBE_LIBDIR}")
qrm710_from_bindir(QRM710_PLUGIN_FROM_BINDIR "${QRM710_PLUGIN_DIR}/qrm710.so")
