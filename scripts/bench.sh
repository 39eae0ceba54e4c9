#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The performance run: installs what is missing, builds the bench preset
# (Release; the driver, the benchmarks, the probe and the lean host loop), runs
# the benchmarks (costs beside their floors, allocations, memory per device),
# the line monitor on a busy 115200-baud line, polling rounds beside clients
# calling 801 or 803 flat out, the instruction counts under callgrind, the
# end-to-end comparison with a pymodbus script and with mbpoll, and what a
# meter that never answers costs an RTU line (polled and scanned), then lists
# every budget with PASS or MISS.
# Not a test lane: the figures depend on the machine.
#
# Usage: scripts/bench.sh [--no-callgrind] [--no-e2e] [benchmark flags...]
#   e.g. scripts/bench.sh --benchmark_repetitions=11
set -euo pipefail
cd "$(dirname "$0")/.."

callgrind=1
e2e=1
flags=()
for arg in "$@"; do
  case "$arg" in
    --no-callgrind) callgrind=0 ;;
    --no-e2e) e2e=0 ;;
    *) flags+=("$arg") ;;
  esac
done

scripts/install-deps.sh test bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target qrm710_bench qrm710_rounds_beside_clients qrm710_lean_host \
  qrm710_wire_floor qrm710_monitor_bench qrm710-probe qrm710

log=$(mktemp)
trap 'rm -f "$log"' EXIT

echo "=== machine"
lscpu | grep -E '^(Model name|CPU\(s\)|Thread\(s\) per core|Core\(s\) per socket|Hypervisor vendor):' | sed 's/^/  /'
echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "=== benchmarks (build/bench/bench/qrm710_bench)"
build/bench/bench/qrm710_bench "${flags[@]}" | tee -a "$log"

echo "=== the line monitor on a busy line (build/bench/bench/qrm710_monitor_bench)"
build/bench/bench/qrm710_monitor_bench "${flags[@]}" | tee -a "$log"

echo "=== rounds beside clients (build/bench/bench/qrm710_rounds_beside_clients)"
build/bench/bench/qrm710_rounds_beside_clients | tee -a "$log"

if [ "$callgrind" -eq 1 ]; then
  echo "=== instruction counts (bench/callgrind.sh)"
  bench/callgrind.sh build/bench | tee -a "$log"
fi

if [ "$e2e" -eq 1 ]; then
  echo "=== end to end (bench/e2e_compare.py)"
  /usr/bin/python3 bench/e2e_compare.py --probe build/bench/probe/qrm710-probe \
    --lean build/bench/bench/qrm710_lean_host --wire build/bench/bench/qrm710_wire_floor | tee -a "$log"
fi

if [ "$e2e" -eq 1 ]; then
  echo "=== a dead meter on an RTU line (bench/dead_line.py)"
  dead=()
  [ "$callgrind" -eq 1 ] && dead=(--callgrind)
  /usr/bin/python3 bench/dead_line.py --probe build/bench/probe/qrm710-probe "${dead[@]}" | tee -a "$log"
fi

echo "=== budgets"
grep -E 'PASS|MISS' "$log" | grep -v 'no budget' | sed 's/^ */  /'
