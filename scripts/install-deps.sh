#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs, on Debian 12, the packages one job of the project needs, and is a
# no-op when all of them are there already. apt-get runs as root, through sudo
# otherwise; its output goes to a log, the console gets one line before and
# one after (the log's tail when it fails).
#
# Usage: scripts/install-deps.sh [SET...]
#   main   build the plug-in and the probe (scripts/run.sh)
#   test   every test lane (scripts/test.sh); includes main
#   bench  the benchmarks (scripts/bench.sh, with test)
# Without a set, every set.
set -euo pipefail
cd "$(dirname "$0")/.."

# One line per package or group, with what needs it.
main_set=(
  build-essential cmake pkg-config ninja-build # compiler, CMake presets, Ninja
  libjsoncpp-dev libboost-dev                  # the plug-in: JsonCpp, Boost Date_Time
  libmodbus-dev                                # the probe's Modbus link
  libpcap-dev                                  # the probe's captures (--capture, --sim-replay)
  help2man                                     # the probe's man page, made from its --help
)
test_set=(
  "${main_set[@]}"
  libgtest-dev libgmock-dev                              # unit, load, stress and target tests
  python3-pymodbus python3-serial python3-serial-asyncio # end-to-end peer meter (TCP, RTU)
  socat                                                  # end-to-end RTU: a pseudo-terminal pair
  clang-14 libclang-rt-14-dev                            # fuzz lane: libFuzzer
  clang-format-14                                        # format lane
  g++-mipsel-linux-gnu qemu-user file                    # mipsel lane: cross build, tests, object checks
  valgrind                                               # valgrind lane
  tshark tcpdump                                         # captures: decoded by tshark, made on loopback
  lintian                                                # Debian's checks on every package the lanes build
  libbenchmark-dev                                       # Google Benchmark: built by the native lane, run by bench.sh
)
# With the test set, which has Google Benchmark already.
bench_set=(
  time   # GNU time: the end-to-end comparison's peak memory
  mbpoll # a reference Modbus poller to measure against
)

log="$PWD/build/install-deps.log"

wanted=()
[ $# -eq 0 ] && set -- main test bench
for set_name in "$@"; do
  case "$set_name" in
    main) wanted+=("${main_set[@]}") ;;
    test) wanted+=("${test_set[@]}") ;;
    bench) wanted+=("${bench_set[@]}") ;;
    *)
      echo "install-deps: no package set \"$set_name\" (main, test, bench)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
  [[ " ${missing[*]} " == *" $p "* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
count="${#missing[@]} packages"
[ ${#missing[@]} -eq 1 ] && count="1 package"

cannot_install() {
  {
    echo "install-deps: cannot install $count: $1."
    echo "  missing: ${missing[*]}"
    echo "  Either run this command as root, or get sudo rights (as root:"
    echo "  apt-get install sudo; usermod -aG sudo $(id -un); then log in again)."
  } >&2
  exit 1
}

# Decided before any password prompt: a user sudo would refuse is told at once.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || cannot_install "not root, and sudo is not installed"
  if ! sudo -n true 2>/dev/null; then
    # Without a prompt, -n -v says "a password is required" only to a user
    # sudo would let in; one outside sudoers hears "may not run sudo" (-n -l
    # says "a password is required" to both).
    answer=$(LC_ALL=C sudo -n -v 2>&1 || true)
    case "$answer" in
      *"password is required"*) ;;
      *) cannot_install "not root, and sudo refuses $(id -un) (not in sudoers)" ;;
    esac
    echo "install-deps: sudo asks for $(id -un)'s password to install $count"
    sudo -v || cannot_install "sudo refused"
  fi
  as_root=(sudo)
fi

mkdir -p "$(dirname "$log")"
: >"$log"
echo "installing $count: ${missing[*]} (apt output in $log)"
start=$SECONDS
apt_get() {
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o Dpkg::Use-Pty=0 "$@" >>"$log" 2>&1
}
if ! { apt_get update && apt_get install -y --no-install-recommends "${missing[@]}"; }; then
  echo "install-deps: apt-get failed; the end of $log:" >&2
  tail -n 25 "$log" >&2
  exit 1
fi
echo "installed $count and what they need in $((SECONDS - start)) s"
