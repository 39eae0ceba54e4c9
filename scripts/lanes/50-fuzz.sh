#!/usr/bin/env bash
# libFuzzer targets, about a minute each, from a copy of the committed seed
# corpus (CI never writes into the repository). A crash, a sanitizer report or
# a broken invariant stops the target and fails the lane; the input that did
# it is left in build/fuzz/artifacts/. QRM710_FUZZ_SECONDS sets the time.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${QRM710_FUZZ_SECONDS:-60}"
targets=(device_ops snapshot_text link_round)

cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzzer}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
for target in "${targets[@]}"; do
  corpus="$work/$target"
  mkdir -p "$corpus"
  cp -r fuzz/corpus/"$target"/. "$corpus"/
  dict=()
  [ -f fuzz/"$target".dict ] && dict=(-dict=fuzz/"$target".dict)
  echo "--- fuzzing $target for ${seconds}s"
  log="$work/$target.log"
  status=0
  build/fuzz/fuzz/"$target"_fuzzer "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$corpus" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 100 "$log"
    echo "$target failed (exit $status); reproducer in $artifacts" >&2
    exit "$status"
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::' "$log" || tail -n 5 "$log"
done
