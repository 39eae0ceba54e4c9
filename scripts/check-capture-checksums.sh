#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every IPv4, TCP and UDP checksum in the given captures, as tshark checks
# them (it checks none unless asked): exit 0 when each is good, 1 naming the
# packets where one is not, 77 when tshark is missing. The capture writer
# makes these packets up, so a fault in its checksums shows in its own files
# and in the seeds the fuzz lane writes with it: such seeds are no corpus.
set -euo pipefail
tshark="${TSHARK:-/usr/bin/tshark}"
if [ ! -x "$tshark" ]; then
  echo "tshark is not installed (scripts/install-deps.sh test)" >&2
  exit 77
fi
bad=0
for file in "$@"; do
  # Status per field: 1 good, 0 bad, 2 unverified; empty where a packet has none.
  if ! rows="$("$tshark" -n -r "$file" -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE \
    -o udp.check_checksum:TRUE -T fields -e frame.number -e ip.checksum.status -e tcp.checksum.status \
    -e udp.checksum.status 2>&1)"; then
    echo "$file: tshark cannot read it: $rows" >&2
    bad=1
    continue
  fi
  faults="$(awk -F'\t' '{ for (i = 2; i <= NF; ++i) if ($i != "" && $i != "1") { print; next } }' <<<"$rows")"
  if [ -n "$faults" ]; then
    echo "$file: checksums not good (frame, then ip, tcp, udp: 0 bad, 2 unverified):" >&2
    head -n 5 <<<"$faults" >&2
    bad=1
  fi
done
exit "$bad"
