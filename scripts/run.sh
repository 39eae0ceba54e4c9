#!/usr/bin/env bash
# The main job: build the probe and poll the built-in simulated meter.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target qrm710-probe qrm710
exec build/default/probe/qrm710-probe --rounds 3 "$@"
