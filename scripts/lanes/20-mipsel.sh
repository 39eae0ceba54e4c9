#!/usr/bin/env bash
# The gateway's processor: cross build for mipsel (MIPS32r2), the unit, plug-in
# and target tests under qemu-user, then the plug-in's Debian package checked
# for what it installs and needs.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS

scripts/mipsel-sysroot.sh
cmake --preset mipsel
cmake --build --preset mipsel -j "$(nproc)"
ctest --preset mipsel
# What the target checks measured, on the target.
ctest --preset mipsel -L target --verbose | grep -F '[target]'

plugin=build/mipsel/qrm710.so
description=$(file -b "$plugin")
echo "qrm710.so: $description"
case "$description" in
  *"ELF 32-bit LSB"*"MIPS32 rel2"*) ;;
  *)
    echo "qrm710.so is not a little-endian MIPS32r2 object" >&2
    exit 1
    ;;
esac

work=$(mktemp -d build/mipsel/lane.XXXXXX)
trap 'rm -rf "$work"' EXIT

# cmake --install puts the plug-in, and nothing else, into the plug-in directory.
DESTDIR="$work/stage" cmake --install build/mipsel --prefix /usr >/dev/null
installed=$(cd "$work/stage" && find . -type f | sort)
plugin_dir=$(sed -n 's/^QRM710_PLUGIN_DIR:[A-Z]*=//p' build/mipsel/CMakeCache.txt)
[[ $plugin_dir == /* ]] || plugin_dir=/usr/$plugin_dir
if [ "$installed" != ".$plugin_dir/qrm710.so" ]; then
  echo "cmake --install should install $plugin_dir/qrm710.so alone, installed: $installed" >&2
  exit 1
fi
echo "cmake --install: $plugin_dir/qrm710.so"

# $1 package, $2 Debian architecture, $3 readelf for it, $4 nm for it,
# $5 what file(1) must say of the plug-in
check_package() {
  local deb=$1 arch=$2 readelf=$3 nm=$4 kind=$5
  echo "--- $deb"
  dpkg-deb -f "$deb"
  dpkg-deb -c "$deb"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || {
    echo "$deb: architecture $(dpkg-deb -f "$deb" Architecture), not $arch" >&2
    return 1
  }
  local files
  files=$(dpkg-deb -c "$deb" | grep -v '^d' | awk '{print $NF}')
  case "$files" in
    ./usr/*/qrm710.so) ;;
    *)
      echo "$deb should hold qrm710.so alone, holds: $files" >&2
      return 1
      ;;
  esac
  local root="$work/$arch"
  dpkg-deb -x "$deb" "$root"
  local so="$root/${files#./}"
  local what
  what=$(file -b "$so")
  [[ $what == *"$kind"* ]] || {
    echo "$so: $what, expected $kind" >&2
    return 1
  }
  local dynamic depends lib package
  dynamic=$("$readelf" -d "$so")
  depends=$(dpkg-deb -f "$deb" Depends)
  if grep -qE '\((RPATH|RUNPATH)\)' <<<"$dynamic"; then
    echo "$so keeps a library path of the build machine:" >&2
    grep -E '\((RPATH|RUNPATH)\)' <<<"$dynamic" >&2
    return 1
  fi
  for lib in $(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic"); do
    case "$lib" in
      libstdc++.so.6) package=libstdc++6 ;;
      libc.so.6 | libm.so.6) package=libc6 ;;
      libgcc_s.so.1) package=libgcc-s1 ;;
      libjsoncpp.so.25) package=libjsoncpp25 ;;
      *)
        echo "$so needs $lib; only libstdc++, libc, libm, libgcc_s and libjsoncpp are expected" >&2
        return 1
        ;;
    esac
    [[ ", $depends" == *", $package "* ]] || {
      echo "$deb: needs $lib but does not depend on $package ($depends)" >&2
      return 1
    }
    echo "needs $lib, provided by $package"
  done
  grep -q 'libjsoncpp.so' <<<"$dynamic" || {
    echo "$so does not link JsonCpp dynamically" >&2
    return 1
  }
  local exported
  exported=$("$nm" -D --defined-only "$so" | awk '{print $NF}')
  [ "$exported" = "get_providers" ] || {
    echo "$so exports $exported, not get_providers alone" >&2
    return 1
  }
}

(cd build/mipsel && rm -rf packages && cpack -G DEB >/dev/null)
check_package build/mipsel/packages/qrm710_*_mipsel.deb mipsel mipsel-linux-gnu-readelf mipsel-linux-gnu-nm \
  "ELF 32-bit LSB shared object, MIPS, MIPS32 rel2"

# The build machine's package, from the native lane's build when it ran first.
native=${QRM710_NATIVE_BUILD:-build/default}
if [ -f "$native/CPackConfig.cmake" ] && [ -f "$native/qrm710.so" ]; then
  native_arch=$(dpkg --print-architecture)
  (cd "$native" && rm -rf packages && cpack -G DEB >/dev/null)
  check_package "$native"/packages/qrm710_*_"$native_arch".deb "$native_arch" readelf nm "ELF"
fi

echo "mipsel lane: $((SECONDS - start)) s"
