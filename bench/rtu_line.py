#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Polling rounds per second on an RTU line, against the line's own limit.

A relay stands in for the serial line: it owns two pseudo-terminal pairs, the
probe on one, the end-to-end tests' pymodbus meter (tests/e2e/peer.py) on the
other, and passes every byte on only when a byte of that line speed would
have been through: one character time each (start bit, data bits, parity,
stop bits), one byte at a time on the shared half-duplex line (the meter gets
a request whole when its last byte is through: pymodbus's RTU framer drops a
frame that comes in pieces). Like a real
slave, which knows a request has ended only after t3.5 of silence, the
meter's answer starts no sooner than t3.5 after the request's last byte; the
probe's own silence before each request is measured, not imposed.

The limit: one round is four frames, request and answer for the 64
registers at 5505 and for the 8 at 5069 (8 + 133 + 8 + 21 characters), each
after t3.5 of silence, so (170 + 4 x 3.5) character times.

Reported: rounds per second back to back (--interval 0) beside the limit and
their ratio; the silence before the probe's requests (min, median), which
must not fall below t3.5; the probe's CPU time per round (from wait4) and,
with --callgrind, instructions per round, both as the difference of a long
and a short run so that start-up is not counted.

Usage: bench/rtu_line.py --probe build/bench/probe/qrm710-probe [--baud 9600] [--rounds 100]
       [--callgrind]
"""
import argparse
import collections
import json
import os
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from line_bench import char_ms, gap_ms, stop  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, os.pardir, "tests", "e2e", "peer.py")
PYTHON = "/usr/bin/python3"
ROUND_CHARS = 8 + (5 + 2 * 64) + 8 + (5 + 2 * 8)  # the four frames of a round
TO_METER, TO_PROBE = "request", "answer"



class Line:
    """Two pty pairs joined by a paced, half-duplex line."""

    def __init__(self, baud):
        self.char = char_ms(baud) / 1000
        self.gap = gap_ms(baud) / 1000
        self.ends = {}
        for side in (TO_METER, TO_PROBE):
            master, slave = os.openpty()
            tty.setraw(slave)
            self.ends[side] = (master, slave, os.ttyname(slave))
        self.pending = collections.deque()  # (time due, fd, byte), in line order
        self.free_at = 0.0  # when the line's last byte is through
        self.last = None  # direction of the last byte
        self.burst = bytearray()
        self.burst_start = 0.0
        self.measure_requests = []  # line time at which each read of 5505 began
        self.silences = []  # before each request, after the answer before it
        self.collisions = 0

    def path(self, side):
        return self.ends[side][2]

    def take(self, direction, data, now):
        out = self.ends[direction][0]  # the pty pair of the side the bytes go to
        for byte in data:
            start = max(now, self.free_at)
            if direction != self.last:
                self.end_burst()
                if direction == TO_METER and self.last == TO_PROBE:
                    self.silences.append(start - self.free_at)
                    self.collisions += now < self.free_at
                if direction == TO_PROBE:
                    start = max(now, self.free_at + self.gap)  # the meter waits for t3.5 of silence
                self.burst_start = start
                self.last = direction
            self.burst.append(byte)
            self.free_at = start + self.char
            if direction == TO_PROBE:
                self.pending.append((self.free_at, out, bytes([byte])))
        if direction == TO_METER:
            # The meter's framer wants a request whole; it can act on it only
            # once its last byte is through anyway.
            self.pending.append((self.free_at, out, bytes(data)))

    def end_burst(self):
        b = self.burst
        if self.last == TO_METER and len(b) == 8 and b[1] == 0x03 and b[2:4] == b"\x15\x81":
            self.measure_requests.append(self.burst_start)
        self.burst = bytearray()

    def run(self, until_done):
        """Relays until until_done() is true."""
        probe_master = self.ends[TO_PROBE][0]
        meter_master = self.ends[TO_METER][0]
        while not until_done():
            wait = 0.05 if not self.pending else max(0.0, self.pending[0][0] - time.monotonic())
            ready, _, _ = select.select([probe_master, meter_master], [], [], wait)
            now = time.monotonic()
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    continue  # no one on that end just now
                self.take(TO_METER if fd == probe_master else TO_PROBE, data, now)
            while self.pending and self.pending[0][0] <= time.monotonic():
                _, fd, byte = self.pending.popleft()
                os.write(fd, byte)
        self.end_burst()


def start_meter(path, work):
    values = os.path.join(work, "values.json")
    with open(values, "w", encoding="utf-8") as out:
        json.dump({"5505": [(2301 + 37 * i) & 0xFFFF for i in range(64)], "5069": [0, 1234, 0, 5678, 0, 9, 0, 42]}, out)
    meter = subprocess.Popen([PYTHON, PEER, "--rtu", path, "--values", values], stdout=subprocess.PIPE, text=True)
    if meter.stdout.readline().strip() != "READY":
        stop(meter)
        sys.exit("the meter did not start")
    return meter


def run_probe(args, rounds, work, callgrind):
    """One run of the probe over a fresh line; the line and what it cost."""
    line = Line(args.baud)
    meter = start_meter(line.path(TO_METER), work)
    command = [args.probe, "--rtu", line.path(TO_PROBE), "--baud", str(args.baud), "--rounds", str(rounds),
               "--interval", "0", "--json", "--timeout", "1000"]
    cg_out = os.path.join(work, f"callgrind.{rounds}")
    if callgrind:
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={cg_out}"] + command
    log = open(os.path.join(work, f"probe.{rounds}"), "w+", encoding="utf-8")
    probe = subprocess.Popen(command, stdout=log, stderr=subprocess.DEVNULL)
    status = {}

    def done():
        pid, code, usage = os.wait4(probe.pid, os.WNOHANG)
        if pid:
            status.update(code=code, cpu=(usage.ru_utime, usage.ru_stime))
        return bool(pid)

    try:
        line.run(done)
    finally:
        # Whatever ended the relay, neither child outlives the run.
        stop(meter)
        if not status:
            stop(probe)
    log.seek(0)
    text = log.read()
    # One object a round on standard output.
    completed = sum(1 for row in text.splitlines() if json.loads(row).get("status") == "completed")
    if status.get("code") != 0 or completed != rounds:
        sys.exit(f"the probe did not complete {rounds} rounds:\n{text[-2000:]}")
    ir = None
    if callgrind:
        with open(cg_out, encoding="utf-8") as source:
            ir = int(re.search(r"^summary: (\d+)", source.read(), re.M).group(1))
    return line, status["cpu"], ir


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--baud", type=int, default=9600)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--short", type=int, default=10, help="rounds of the run whose cost is taken off")
    parser.add_argument("--callgrind", action="store_true", help="also count instructions (the probe under callgrind)")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="qrm710-rtu-line-")
    try:
        short_line, short_cpu, short_ir = run_probe(args, args.short, work, False)
        line, cpu, _ = run_probe(args, args.rounds, work, False)
        if args.callgrind:
            _, _, short_ir = run_probe(args, args.short, work, True)
            _, _, ir = run_probe(args, args.rounds, work, True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    del short_line
    starts = line.measure_requests[1:]  # from the second round on: the first waits for the line to open
    measured = (len(starts) - 1) / (starts[-1] - starts[0])
    limit_ms = (ROUND_CHARS + 4 * 3.5) * char_ms(args.baud) if args.baud <= 19200 else (
        ROUND_CHARS * char_ms(args.baud) + 4 * gap_ms(args.baud))
    limit = 1000.0 / limit_ms
    silences = [s * 1000 for s in line.silences]
    print(f"RTU line at {args.baud} baud 8N1 (relay-paced), {args.rounds} rounds back to back")
    print(f"  line limit   {limit:.3f} rounds/s  ({limit_ms:.2f} ms a round: {ROUND_CHARS} characters, 4 x t3.5)")
    print(f"  measured     {measured:.3f} rounds/s  ({1000 / measured:.2f} ms a round)")
    print(f"  ratio        {measured / limit:.3f} of the limit")
    print(f"  silence before requests: min {min(silences):.2f} ms, median {statistics.median(silences):.2f} ms"
          f" (t3.5 {gap_ms(args.baud):.2f} ms); collisions {line.collisions}")
    per_round = [1000 * (cpu[i] - short_cpu[i]) / (args.rounds - args.short) for i in (0, 1)]
    print(f"  probe CPU    {per_round[0]:.3f} ms user + {per_round[1]:.3f} ms system a round"
          " (the system time: a wake-up for every byte the line brings)")
    if args.callgrind:
        print(f"  probe        {(ir - short_ir) / (args.rounds - args.short):.0f} instructions a round (callgrind)")


if __name__ == "__main__":
    main()
