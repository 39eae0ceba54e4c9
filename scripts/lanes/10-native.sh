#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Native build, unit, plug-in and end-to-end tests; then the benchmarks are
# built (not run: their figures are the machine's, scripts/bench.sh), so that
# a change that breaks them shows here and not at the next performance run.
source "$(dirname "$0")/lib.sh"
lane_build default
lane_test default
lane_build bench qrm710_bench qrm710_rounds_beside_clients qrm710_lean_host qrm710_wire_floor qrm710_monitor_bench
