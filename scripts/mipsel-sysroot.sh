#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Puts the gateway's (mipsel) builds of JsonCpp, libmodbus, libpcap and
# GoogleTest into a sysroot inside the build tree, for
# cmake/toolchain-mipsel.cmake. libpcap comes with the libraries it needs at
# run time (D-Bus, and systemd's library that D-Bus links), so that the probe
# links and runs under qemu-user; libdbus-1-dev for the .pc file libpcap's
# names.
#
# The packages are fetched with apt-get download and unpacked with dpkg-deb -x:
# no multiarch install, so a mipsel package whose version lags the native one
# (libc6-dev:mipsel did) cannot block anything. apt runs on a state directory
# of its own (APT::Architectures=mipsel, empty dpkg status), so the machine's
# architectures and package lists are left as they are and no root is needed.
# The machine's apt sources and keyrings are used as they are.
#
# Idempotent: does nothing when the sysroot already holds this package list.
# Usage: scripts/mipsel-sysroot.sh [sysroot dir]   (default build/mipsel-sysroot)
set -euo pipefail
cd "$(dirname "$0")/.."

sysroot=${1:-${QRM710_MIPSEL_SYSROOT:-build/mipsel-sysroot}}
arch=mipsel
triplet=mipsel-linux-gnu
packages=(
  libjsoncpp25 libjsoncpp-dev libmodbus5 libmodbus-dev libgtest-dev libgmock-dev
  libpcap0.8 libpcap0.8-dev libdbus-1-3 libdbus-1-dev
  libsystemd0 libcap2 libgcrypt20 libgpg-error0 liblz4-1 liblzma5 libzstd1
)

mkdir -p "$sysroot"
sysroot=$(cd "$sysroot" && pwd)
stamp="$sysroot/.packages"
want="${packages[*]}"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] &&
  [ -e "$sysroot/usr/lib/$triplet/pkgconfig/jsoncpp.pc" ] &&
  [ -e "$sysroot/usr/lib/$triplet/pkgconfig/libmodbus.pc" ] &&
  [ -e "$sysroot/usr/lib/$triplet/pkgconfig/libpcap.pc" ] &&
  [ -e "$sysroot/usr/lib/$triplet/cmake/GTest/GTestConfig.cmake" ] &&
  [ -e "$sysroot/usr/include/boost/version.hpp" ]; then
  exit 0
fi

# The native Boost headers serve the target: the driver uses Date_Time, which
# is header-only. Only the boost directory is linked in, so the cross compiler
# never sees the rest of the native /usr/include through the sysroot.
if [ ! -e /usr/include/boost/version.hpp ]; then
  echo "mipsel-sysroot: /usr/include/boost missing; run scripts/install-deps.sh test" >&2
  exit 1
fi

aptdir="$sysroot/.apt"
mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial" "$aptdir/debs"
: >"$aptdir/status"
apt_opts=(
  -o "APT::Architecture=$arch"
  -o "APT::Architectures=$arch"
  -o "Dir::State=$aptdir"
  -o "Dir::State::Lists=$aptdir/lists"
  -o "Dir::State::status=$aptdir/status"
  -o "Dir::Cache=$aptdir/cache"
  -o "Acquire::Languages=none"
  -o "APT::Sandbox::User=$(id -un)"
  -o "Debug::NoLocking=1"
)

# A source that does not serve mipsel (or cannot be reached) makes update
# complain; what matters is whether the packages can then be downloaded.
fetch() {
  if ! apt-get "${apt_opts[@]}" -qq update >"$aptdir/update.log" 2>&1; then
    echo "mipsel-sysroot: apt-get update reported problems (see $aptdir/update.log)" >&2
  fi
  (cd "$aptdir/debs" && rm -f ./*.deb && apt-get "${apt_opts[@]}" -qq download "${packages[@]/%/:$arch}")
}

echo "mipsel-sysroot: fetching ${packages[*]} for $arch into $sysroot"
if ! fetch; then
  echo "mipsel-sysroot: could not download ${packages[*]} for $arch; the machine's apt sources must serve" >&2
  echo "mipsel-sysroot: the $arch architecture (Debian's own sources do). apt-get update said:" >&2
  cat "$aptdir/update.log" >&2
  exit 1
fi

for deb in "$aptdir"/debs/*.deb; do
  dpkg-deb -x "$deb" "$sysroot"
done
# Some packages put their libraries in /lib (D-Bus, systemd's), which a
# Debian 12 system merges into /usr/lib: merged here too, so that the linker
# (-rpath-link) and qemu-user (LD_LIBRARY_PATH) find them all in one place.
if [ -d "$sysroot/lib" ] && [ ! -L "$sysroot/lib" ]; then
  cp -a "$sysroot/lib/." "$sysroot/usr/lib/"
  rm -rf "$sysroot/lib"
  ln -s usr/lib "$sysroot/lib"
fi
mkdir -p "$sysroot/usr/include"
ln -sfn /usr/include/boost "$sysroot/usr/include/boost"

for f in "usr/lib/$triplet/pkgconfig/jsoncpp.pc" "usr/lib/$triplet/libjsoncpp.so" \
  "usr/lib/$triplet/pkgconfig/libmodbus.pc" "usr/lib/$triplet/libmodbus.so" \
  "usr/lib/$triplet/pkgconfig/libpcap.pc" "usr/lib/$triplet/libpcap.so" \
  "usr/lib/$triplet/libdbus-1.so.3" "usr/lib/$triplet/libsystemd.so.0" \
  "usr/lib/$triplet/cmake/GTest/GTestConfig.cmake" "usr/lib/$triplet/libgmock.a"; do
  if [ ! -e "$sysroot/$f" ]; then
    echo "mipsel-sysroot: $f missing after unpacking" >&2
    exit 1
  fi
done
echo "$want" >"$stamp"
(cd "$aptdir/debs" && ls -1 ./*.deb | sed 's|^\./|mipsel-sysroot: unpacked |')
