#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The project's whole test run: installs what the lanes need, then runs every lane.
# Each lane is a script of its own in scripts/lanes (NN-NAME.sh, beside the
# lib.sh they share), run in name order; a lane that fails stops the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

lanes=(scripts/lanes/[0-9]*-*.sh)
if [ -n "${QRM710_LANES:-}" ]; then
  # e.g. QRM710_LANES="native asan" runs only those lanes.
  lanes=()
  for name in $QRM710_LANES; do lanes+=(scripts/lanes/[0-9]*-"$name".sh); done
fi
for lane in "${lanes[@]}"; do
  echo "=== lane $(basename "$lane" .sh)"
  bash "$lane"
done
echo "=== all lanes passed"
