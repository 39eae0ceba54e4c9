#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""What a meter that never answers costs an RTU line, against the floor.

A relay stands in for the serial line, as in bench/rtu_line.py: a pty pair
for the probe, every byte it sends passed on one character time after the
line was free (10 bits at 8N1), and on the other side nobody: no byte ever
comes back. The relay notes when each request's first byte went on the line.

Two runs:
  - polling: `--slave 5 --rounds N --interval 0 --timeout T`, one unit that
    never answers: N tries (each round fails at its first request);
  - scanning: `--scan --slave 1-247 --scan-timeout S`: 247 tries, each with
    the link's timeout for a scan try at that speed (S plus the time the
    try's two frames take, as the scanner reckons it).

The floor of a try is its timeout, its request on the line (8 characters)
and t3.5 before the next: tries x (timeout + request + t3.5). Measured is the
time from the first request's first byte to the end of the last try (its
request's start plus its request and timeout). The link's clock for an answer
starts when the request is written, so a try's request on the line is inside
its timeout: the physical minimum is tries x (timeout + t3.5), also printed.
Beside the times, the probe's CPU time a try (from wait4) and, with
--callgrind, its instructions a try (the difference of a run of all the
rounds and one of half as many, under callgrind, so that start-up is not
counted).

Usage: bench/dead_line.py --probe build/bench/probe/qrm710-probe [--baud 9600]
       [--timeout 200] [--rounds 30] [--scan-timeout 100] [--callgrind]
"""
import argparse
import math
import os
import re
import select
import subprocess
import sys
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from line_bench import char_ms, gap_ms, stop  # noqa: E402

BUDGET = 1.15  # of the floor
TRY_FRAME_CHARS = 8 + 7  # the scanner's read of one register: 8 out, 7 back
REQUEST_CHARS = 8



class SilentLine:
    """The probe's pty pair; what it writes is paced and dropped."""

    def __init__(self, baud):
        self.char = char_ms(baud) / 1000
        self.master, slave = os.openpty()
        tty.setraw(slave)
        self.slave = slave
        self.path = os.ttyname(slave)
        self.free_at = 0.0
        self.starts = []  # when each request's first byte went on the line
        self.last_byte = -1.0

    def run(self, until_done):
        while not until_done():
            ready, _, _ = select.select([self.master], [], [], 0.05)
            now = time.monotonic()
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                continue
            for _ in data:
                start = max(now, self.free_at)
                # A pause longer than t3.5 (here: any pause at all) begins a frame.
                if start > self.free_at or not self.starts:
                    self.starts.append(start)
                self.free_at = start + self.char


def run(probe, line, args, prefix=()):
    """Runs the probe over the line until it exits; its CPU time."""
    proc = subprocess.Popen(list(prefix) + [probe, "--rtu", line.path] + args, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    status = {}

    def done():
        pid, code, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            status.update(code=code, cpu=usage.ru_utime + usage.ru_stime)
        return bool(pid)

    try:
        line.run(done)
    finally:
        if not status:
            stop(proc)
    return status.get("cpu", 0.0)


def report(name, line, tries, timeout_ms, baud, cpu):
    starts = line.starts
    if len(starts) != tries:
        sys.exit(f"{name}: {len(starts)} requests seen, {tries} expected")
    request = REQUEST_CHARS * char_ms(baud)
    gap = gap_ms(baud)
    measured = (starts[-1] - starts[0]) * 1000 + request + timeout_ms
    floor = tries * (timeout_ms + request + gap)
    minimum = tries * (timeout_ms + gap)
    print(f"{name}: {tries} tries, timeout {timeout_ms} ms, request {request:.2f} ms, t3.5 {gap:.2f} ms")
    print(f"  floor        {floor / 1000:8.3f} s  (tries x (timeout + request + t3.5))")
    print(f"  measured     {measured / 1000:8.3f} s  ratio {measured / floor:.3f} of the floor"
          f" ({measured / minimum:.3f} of tries x (timeout + t3.5))")
    print(f"  per try      {measured / tries:8.2f} ms; probe CPU {1000 * cpu / tries:.3f} ms a try")
    verdict = "PASS" if measured / floor <= BUDGET else "MISS"
    print(f"  {name}: {measured / floor:.3f} of the floor, budget <= {BUDGET} {verdict}")


def instructions(probe, baud, timeout_ms, rounds):
    """Instructions of a polling run of `rounds` tries, under callgrind."""
    out = f"/tmp/qrm710-dead-line.{os.getpid()}.{rounds}"
    line = SilentLine(baud)
    run(probe, line, ["--baud", str(baud), "--slave", "5", "--rounds", str(rounds), "--interval", "0", "--timeout",
                      str(timeout_ms)], ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"])
    with open(out, encoding="utf-8") as source:
        count = int(re.search(r"^summary: (\d+)", source.read(), re.M).group(1))
    os.unlink(out)
    return count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--baud", type=int, default=9600)
    parser.add_argument("--timeout", type=int, default=200, help="polling: --timeout")
    parser.add_argument("--rounds", type=int, default=30, help="polling: tries of the silent unit")
    parser.add_argument("--scan-timeout", type=int, default=100)
    parser.add_argument("--only", choices=("poll", "scan"), help="one of the two runs")
    parser.add_argument("--callgrind", action="store_true", help="also count the instructions of a polling try")
    args = parser.parse_args()
    print(f"RTU line at {args.baud} baud 8N1 (relay-paced), nothing answering")
    if args.only != "scan":
        line = SilentLine(args.baud)
        cpu = run(args.probe, line, ["--baud", str(args.baud), "--slave", "5", "--rounds", str(args.rounds),
                                     "--interval", "0", "--timeout", str(args.timeout)])
        report("a silent unit polled", line, args.rounds, args.timeout, args.baud, cpu)
        if args.callgrind:
            half = args.rounds // 2
            per_try = (instructions(args.probe, args.baud, args.timeout, args.rounds)
                       - instructions(args.probe, args.baud, args.timeout, half)) / (args.rounds - half)
            print(f"  probe        {per_try:.0f} instructions a try (callgrind)")
    if args.only != "poll":
        line = SilentLine(args.baud)
        cpu = run(args.probe, line, ["--baud", str(args.baud), "--scan", "--slave", "1-247",
                                     "--scan-timeout", str(args.scan_timeout)])
        try_ms = args.scan_timeout + math.ceil(TRY_FRAME_CHARS * char_ms(args.baud))
        report("a scan of 1-247", line, 247, try_ms, args.baud, cpu)


if __name__ == "__main__":
    main()
