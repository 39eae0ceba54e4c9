#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job: build the probe and poll the built-in simulated meter. Builds
# the run preset (no tests), so it needs only the main package set. The build's
# output is shown only when it fails, so the probe's output stands alone.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh main
cmake --preset run >/dev/null
if [ ! -x build/run/probe/qrm710-probe ]; then echo "building the plug-in and the probe in build/run"; fi
if ! output=$(cmake --build --preset run -j "$(nproc)" --target qrm710-probe qrm710 2>&1); then
  printf '%s\n' "$output" >&2
  exit 1
fi
# Three rounds unless the arguments say how many, or ask for none: the probe
# refuses --rounds beside --scan or --no-poll, and the user never typed it.
rounds=(--rounds 3)
for arg in "$@"; do
  case $arg in
    --rounds | --rounds=* | --scan | --no-poll) rounds=() ;;
  esac
done
exec build/run/probe/qrm710-probe "${rounds[@]}" "$@"
