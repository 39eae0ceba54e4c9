#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# libFuzzer targets: first each one's committed seed corpus checked against
# what the fuzzer writes of itself (-seeds=DIR), then about a minute each from
# a copy of that corpus (CI never writes into the repository). A stale corpus,
# a crash, a sanitizer report or a broken invariant fails the lane; the input
# that did it is left in build/fuzz/artifacts/. QRM710_FUZZ_SECONDS sets the
# time. Seeds that differ are only offered as the new corpus once they pass
# what they can be checked by (the capture seeds: tshark's checksums), so a
# fault in what writes them is never taken into the corpus.
source "$(dirname "$0")/lib.sh"
seconds="${QRM710_FUZZ_SECONDS:-60}"
targets=(device_ops snapshot_text link_round capture_read monitor_framer)

lane_build fuzz "${targets[@]/%/_fuzzer}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for target in "${targets[@]}"; do
  fuzzer=build/fuzz/fuzz/"$target"_fuzzer
  "$fuzzer" -seeds="$work/seeds/$target"
  if [ "$target" = capture_read ]; then
    checked=0
    scripts/check-capture-checksums.sh "$work/seeds/$target"/* || checked=$?
    if [ "$checked" -eq 1 ]; then
      echo "${target}_fuzzer writes captures tshark finds fault with: the capture writer is wrong, not" \
        "fuzz/corpus/$target (leave the corpus as it is)" >&2
    fi
    [ "$checked" -eq 0 ] || exit 1
  fi
  if ! diff -r fuzz/corpus/"$target" "$work/seeds/$target" >/dev/null; then
    diff -rq fuzz/corpus/"$target" "$work/seeds/$target" >&2 || true
    echo "fuzz/corpus/$target is not what ${target}_fuzzer writes; rewrite it:" >&2
    echo "  rm -r fuzz/corpus/$target && $fuzzer -seeds=fuzz/corpus/$target" >&2
    exit 1
  fi
done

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
