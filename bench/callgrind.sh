#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Instruction counts per op under callgrind, and the same ratios as the timed
# benchmarks: deterministic, so they can be compared across machines.
# Usage: bench/callgrind.sh [build dir (default build/bench)] [ops per function (default 2000)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
n=${2:-2000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" "$build/bench/qrm710_bench" --ops "$n" >/dev/null 2>"$out/valgrind.log" ||
  { cat "$out/valgrind.log"; exit 1; }
callgrind_annotate --inclusive=yes --threshold=100 "$out/cg.out" >"$out/annotated.txt"
python3 - "$out/annotated.txt" "$n" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
n = int(sys.argv[2])
ir = {}
names = ["round_floor", "round_then_text", "round_host_calls", "round", "text_fresh", "text_floor", "text_fast_writer",
         "value_address", "status_read"]
for name in names:
    m = re.search(r"^\s*([\d,]+) \([^)]*\)\s+.*ops::" + name + r"\(", text, re.M)
    if m:
        ir[name] = int(m.group(1).replace(",", "")) / n
missing = [name for name in names if name not in ir]
if missing:
    sys.exit("callgrind.sh: no figure for " + ", ".join(missing))
def show(what, cost, against, budget=None, label=""):
    ratio = cost / against
    verdict = f"budget <= {label}  {'PASS' if ratio <= budget else 'MISS'}" if budget else "(no budget)"
    print(f"  {what:46} {cost:10.0f} Ir  against {against:10.0f} Ir  ratio {ratio:6.3f}  {verdict}")
after_round = ir["round_then_text"] - ir["round"]
print(f"\nInstructions per op under callgrind ({n} ops each)")
show("polling round / its floor", ir["round"], ir["round_floor"], 1.2, "1.2")
show("801, snapshot fresh / FastWriter", ir["text_fresh"], ir["text_fast_writer"], 1 / 6, "1/6")
show("801 after a round (decode+write) / FastWriter", after_round, ir["text_fast_writer"], 1 / 3, "1/3")
show("801, snapshot fresh / identical-bytes floor", ir["text_fresh"], ir["text_floor"])
show("801 after a round / identical-bytes floor", after_round, ir["text_floor"])
print(f"  of the round's floor: host runtime's operations {ir['round_host_calls']:.0f} Ir; "
      f"the driver's own code {ir['round'] - ir['round_floor']:.0f} Ir over the floor")
print(f"  {'803':46} {ir['value_address']:10.0f} Ir")
print(f"  {'status read (code 0)':46} {ir['status_read']:10.0f} Ir")
PY
