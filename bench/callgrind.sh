#!/usr/bin/env bash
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
for name in ["round_floor", "round_then_text", "round_host_calls", "round", "text_fresh", "text_floor", "value_address", "status_read"]:
    m = re.search(r"^\s*([\d,]+) \([^)]*\)\s+.*ops::" + name + r"\(", text, re.M)
    if m:
        ir[name] = int(m.group(1).replace(",", "")) / n
def show(what, cost, floor, budget):
    ratio = cost / floor
    print(f"  {what:34} {cost:10.0f} Ir  floor {floor:10.0f} Ir  ratio {ratio:6.3f}  budget <= {budget}  {'PASS' if ratio <= budget else 'MISS'}")
print(f"\nInstructions per op under callgrind ({n} ops each)")
show("polling round", ir["round"], ir["round_floor"], 1.2)
own = ir["round"] - ir["round_floor"] - ir["round_host_calls"]
print(f"  of the round: stand-in host's operations {ir['round_host_calls']:.0f} Ir, the driver's own code {own:.0f} Ir over the floor")
show("801, snapshot fresh", ir["text_fresh"], ir["text_floor"], 1.1)
show("801 after a round (decode+write)", ir["round_then_text"] - ir["round"], ir["text_floor"], 1.5)
print(f"  {'803':34} {ir['value_address']:10.0f} Ir")
print(f"  {'status read (code 0)':34} {ir['status_read']:10.0f} Ir")
PY
