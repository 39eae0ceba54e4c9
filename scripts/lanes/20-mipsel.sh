#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The gateway's processor: cross build for mipsel (MIPS32r2), the unit, plug-in,
# probe-table and target tests under qemu-user, then both Debian packages made and
# checked (what they hold and need, the export check on the packaged plug-in,
# lintian) and the packaged probe run under qemu-user by the end-to-end suites
# (ctest label "package", tests/package).
source "$(dirname "$0")/lib.sh"
start=$SECONDS

scripts/mipsel-sysroot.sh
lane_build mipsel
lane_test mipsel
# What the target checks measured on the target, and what was packaged.
ctest --preset mipsel -L target --verbose | grep -F '[target]'
for deb in build/mipsel/packages/*.deb; do
  echo "$(basename "$deb"): $(stat -c %s "$deb") bytes; Depends: $(dpkg-deb -f "$deb" Depends)"
done

echo "mipsel lane: $((SECONDS - start)) s"
