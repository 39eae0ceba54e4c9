#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The gateway's processor: cross build for mipsel (MIPS32r2), the unit, plug-in,
# probe-table and target tests under qemu-user, then both Debian packages made and
# checked (what they hold and need, the export check on the packaged plug-in,
# lintian) and the packaged probe run under qemu-user by the end-to-end suites
# (ctest label "package", tests/package). Last, the plug-in alone built and
# packaged on a sysroot that holds JsonCpp and the Boost headers only.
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

# The plug-in-only sysroot: JsonCpp's files of the full one, and the Boost
# headers as the full one has them. Its configure must ask for nothing more:
# had the toolchain wanted libmodbus, libpcap or GoogleTest it would have
# filled this sysroot (its stamp file, its .pc files), which fails the step.
full=${QRM710_MIPSEL_SYSROOT:-build/mipsel-sysroot}
plugin_only=$PWD/build/mipsel-plugin-sysroot
libdir=usr/lib/mipsel-linux-gnu
rm -rf "$plugin_only" build/mipsel-plugin
mkdir -p "$plugin_only/$libdir/pkgconfig" "$plugin_only/$libdir/cmake" "$plugin_only/usr/include"
cp -a "$full/usr/include/jsoncpp" "$plugin_only/usr/include/"
cp -a "$full/$libdir"/libjsoncpp.so* "$plugin_only/$libdir/"
cp -a "$full/$libdir/pkgconfig/jsoncpp.pc" "$plugin_only/$libdir/pkgconfig/"
cp -a "$full/$libdir/cmake/jsoncpp" "$plugin_only/$libdir/cmake/"
ln -s /usr/include/boost "$plugin_only/usr/include/boost"
QRM710_MIPSEL_SYSROOT=$plugin_only lane_build mipsel-plugin
(cd build/mipsel-plugin && cpack >/dev/null)
if [ -e "$plugin_only/.packages" ] || [ "$(ls "$plugin_only/$libdir/pkgconfig")" != jsoncpp.pc ]; then
  echo "mipsel lane: the plug-in-only build asked for more than JsonCpp" >&2
  exit 1
fi
file build/mipsel-plugin/qrm710.so
ls build/mipsel-plugin/packages/*.deb

echo "mipsel lane: $((SECONDS - start)) s"
