#!/usr/bin/env bash
# Installs what the project needs on Debian 12 and is a no-op when all of it is
# there already. apt-get as root, through sudo otherwise.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libjsoncpp-dev libboost-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libmodbus-dev python3-pymodbus python3-serial python3-serial-asyncio socat
  clang-14 libclang-rt-14-dev clang-format
  g++-mipsel-linux-gnu qemu-user
  valgrind file time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi
echo "installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
