# SPDX-License-Identifier: Apache-2.0
# What every lane opens with, sourced by each (it is no lane itself): the
# tree's root as the working directory, then a preset configured and built,
# and its tests run. QRM710_JOBS sets how many jobs a build uses (every core
# by default).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
jobs="${QRM710_JOBS:-$(nproc)}"

# lane_build PRESET [TARGET...]: configure and build the preset (only the
# targets, when given).
lane_build() {
  local preset="$1"
  shift
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs" "${targets[@]}"
}

# lane_test PRESET [CTEST ARGUMENT...]: the preset's tests, as many at once
# as the preset says unless the arguments say otherwise.
lane_test() {
  local preset="$1"
  shift
  ctest --preset "$preset" "$@"
}
