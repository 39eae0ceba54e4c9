#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Native build, unit, plug-in and end-to-end tests; then the benchmarks are
# built (not run: their figures are the machine's, scripts/bench.sh), so that
# a change that breaks them shows here and not at the next performance run.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default
cmake --build --preset default -j "$(nproc)"
ctest --preset default
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target qrm710_bench qrm710_rounds_beside_clients qrm710_lean_host \
  qrm710_wire_floor qrm710_monitor_bench
