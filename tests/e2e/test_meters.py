#!/usr/bin/python3
"""End-to-end tests of the probe as a field engineer's tool: several meters on
one line, scanning a line for meters, and the views, against pymodbus over
Modbus TCP and RTU and against the probe's simulated meter.
"""
import fcntl
import json
import os
import pty
import re
import select
import struct
import subprocess
import sys
import termios
import time
import unittest

from harness import (
    DEADLINE,
    KEY_OF,
    MEANINGS,
    PROBE,
    Proc,
    PeerFixture,
    RtuTransport,
    TcpTransport,
    UPDATE_TIME,
    expected_snapshot,
    f32,
    register_set,
    snapshots,
)

ROUND = re.compile(r"^(?:# )?(?:(?:unit|slave) (\d+): )?round (\d+) (completed|failed)")
FOUND = re.compile(r"^(--\S+.*?) --slave (\d+)  # (.*)$")

# What --view phases shows where, by meaning; the keys come from the register
# map. Rows: label, then the measurements of its four columns.
PHASE_ROWS = [
    (label, [KEY_OF[meaning] for meaning in meanings])
    for label, meanings in [
        ("voltage", ["phase A voltage", "phase B voltage", "phase C voltage", "average phase voltage"]),
        ("current", ["phase A current", "phase B current", "phase C current", "average phase current"]),
        ("active power", ["phase A active power", "phase B active power", "phase C active power", "total active power"]),
        ("reactive power",
         ["phase A reactive power", "phase B reactive power", "phase C reactive power", "total reactive power"]),
        ("apparent power",
         ["phase A apparent power", "phase B apparent power", "phase C apparent power", "total apparent power"]),
        ("power factor", ["phase A power factor", "phase B power factor", "phase C power factor", "total power factor"]),
        ("line voltage", ["line voltage A-B", "line voltage B-C", "line voltage C-A", "average line voltage"]),
    ]
]
# The items two to a line: label, then the measurement shown.
PHASE_ITEMS = {
    label: KEY_OF[meaning]
    for label, meaning in [
        ("frequency", "frequency"),
        ("neutral current", "neutral current (calculated)"),
        ("demand, present", "total active power demand, present"),
        ("demand, predicted", "total active power demand, predicted"),
        ("active energy, forward", "active energy, forward (imported)"),
        ("active energy, reverse", "active energy, reverse (exported)"),
        ("reactive energy, forward", "reactive energy, forward"),
        ("reactive energy, reverse", "reactive energy, reverse"),
    ]
}


def meter_rounds(lines):
    """(unit or None, round, "completed" or "failed", snapshot or None), as printed with --json."""
    rounds = []
    for i, line in enumerate(lines):
        match = ROUND.match(line)
        if not match:
            continue
        unit = int(match.group(1)) if match.group(1) else None
        follows = lines[i + 1] if i + 1 < len(lines) else ""
        snapshot = json.loads(follows) if match.group(3) == "completed" and follows.startswith("{") else None
        rounds.append((unit, int(match.group(2)), match.group(3), snapshot))
    return rounds


def body(snapshot):
    return {k: v for k, v in snapshot.items() if k != UPDATE_TIME}


def found_meters(lines):
    """(options before --slave, unit, what it said) of every meter a scan printed."""
    return [(m.group(1), int(m.group(2)), m.group(3)) for m in map(FOUND.match, lines) if m]


def shown_as(token, value):
    """The probe shows a value a float holds exactly in float precision."""
    shown = float(token)
    return shown == value or (f32(value) == value and f32(shown) == value)


def phases_shown(lines):
    """{row label: [four cells]} and {item label: value} of one --view phases screen."""
    rows, items = {}, {}
    for line in lines:
        for label, _ in PHASE_ROWS:
            cells = line[len(label) + 2 :].split()
            if line.startswith(f"  {label} ") and len(cells) == 4:
                rows[label] = cells
        for label, value in re.findall(r"([a-z][a-z ,]*[a-z])\s+(-?[0-9.]+)(?=\s|$)", line):
            if label in PHASE_ITEMS:
                items[label] = value
    return rows, items


class LineCases(PeerFixture):
    """Several meters, scans and views on every transport."""

    def label(self):
        return "slave" if isinstance(self.transport, RtuTransport) else "unit"

    def per_unit_values(self, units):
        """Registers of its own for each unit, so that one meter's values cannot pass for another's."""
        args, expected = [], {}
        for unit in units:
            measure, energy = register_set(100 + unit)
            measure[0] = 200 + unit
            args += ["--values", self.values_file(f"unit{unit}.json", measure, energy)]
            expected[unit] = expected_snapshot(measure, energy)
        return args, expected

    def test_several_meters_on_one_line_one_silent(self):
        values, expected = self.per_unit_values([3, 5])
        self.transport.start_peer("--unit", "3,5", *values)
        label = self.label()
        cases = [
            # (--slave, exit code, units that answer)
            ("3,4,5", 9, {3, 5}),
            ("5,3", 0, {3, 5}),
            ("4-4,6", 6, set()),
        ]
        for slaves, exit_code, good in cases:
            with self.subTest(slaves=slaves):
                units = {"3,4,5": [3, 4, 5], "5,3": [5, 3], "4-4,6": [4, 6]}[slaves]
                probe = self.probe("--slave", slaves, "--rounds", "2", "--interval", "0", "--timeout", "200", "--json",
                                   "--device-id", "10")
                code = probe.finish()
                self.assertEqual(code, exit_code, probe.transcript())
                rounds = meter_rounds(probe.lines)
                # In turn, as listed: every meter's round 1 before any round 2.
                self.assertEqual([(u, r) for u, r, _, _ in rounds], [(u, r) for r in (1, 2) for u in units])
                for unit, number, kind, snapshot in rounds:
                    self.assertEqual(kind, "completed" if unit in good else "failed", (unit, number))
                    if unit in good:
                        self.assertEqual(body(snapshot), expected[unit], f"{label} {unit} round {number}")
                meters = [line for line in probe.lines if line.startswith("# meter: ")]
                self.assertEqual(len(meters), len(units), probe.transcript())
                for i, (line, unit) in enumerate(zip(meters, units)):
                    self.assertTrue(line.endswith(f"{label} {unit}, driver qrm710, device id {10 + i}"), line)
                for unit in units:
                    done = 2 if unit in good else 0
                    prefix = f"# {label} {unit}: rounds {done} completed, {2 - done} failed; "
                    self.assertTrue(any(line.startswith(prefix) for line in probe.lines), (prefix, probe.transcript()))
                bad = len(units) - len(good)
                self.assertIn(f"# rounds: {2 * len(good)} completed, {2 * bad} failed", probe.lines)
                if exit_code != 0:
                    self.assertEqual(len(probe.errors), 1, probe.transcript())
                if exit_code == 9:
                    self.assertIn(f"1 of 3 meters completed no round: {label} 4;", probe.errors[0])

    def test_scan_finds_the_meters_on_the_line(self):
        measure, energy = register_set(7)
        self.transport.start_peer(
            "--unit", "3,9", "--refuse-units", "12", "--values", self.values_file("a.json", measure, energy)
        )
        probe = self.probe("--scan", "--slave", "1-14", "--scan-timeout", "50")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        found = found_meters(probe.lines)
        self.assertEqual([unit for _, unit, _ in found], [3, 9, 12], probe.transcript())
        self.assertEqual([what for _, _, what in found[:2]], ["answered", "answered"])
        self.assertRegex(found[2][2], r"^answered exception 2 \(.*\): a device is there$")
        self.assertTrue(any(line.startswith("# scan: 14 of 14 tried in ") for line in probe.lines))
        # What a scan prints is what polls the meter.
        options, unit, _ = found[1]
        poll = Proc([PROBE] + options.split() + ["--slave", str(unit), "--rounds", "1", "--json"], "poll")
        self.addCleanup(poll.stop)
        self.assertEqual(poll.finish(), 0, poll.transcript())
        (snapshot,) = snapshots(poll.lines)
        self.assertEqual(body(snapshot), expected_snapshot(measure, energy))

    def test_scan_of_a_silent_line_finds_nothing(self):
        self.transport.start_peer("--silent")
        probe = self.probe("--scan", "--slave", "1-3", "--scan-timeout", "20")
        self.assertEqual(probe.finish(), 6, probe.transcript())
        self.assertEqual(found_meters(probe.lines), [])
        self.assertEqual(probe.errors[-1], "qrm710-probe: no meter answered (3 tried)", probe.transcript())

    def test_phases_view_shows_each_value_in_its_place(self):
        measure, energy = register_set(8)
        self.transport.start_peer("--values", self.values_file("a.json", measure, energy))
        probe = self.probe("--view", "phases", "--rounds", "1", "--interval", "0")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        rows, items = phases_shown(probe.lines)
        expected = expected_snapshot(measure, energy)
        self.assertEqual(set(rows), {label for label, _ in PHASE_ROWS}, probe.transcript())
        for label, keys in PHASE_ROWS:
            for cell, key in zip(rows[label], keys):
                self.assertTrue(shown_as(cell, expected[key]), (label, key, cell, expected[key]))
        self.assertEqual(set(items), set(PHASE_ITEMS), probe.transcript())
        for label, key in PHASE_ITEMS.items():
            self.assertTrue(shown_as(items[label], expected[key]), (label, items[label], expected[key]))
        self.assertEqual(sum("attaches no units" in line for line in probe.lines), 1)

    def test_table_view_shows_each_value_with_its_meaning(self):
        measure, energy = register_set(10)
        self.transport.start_peer("--values", self.values_file("a.json", measure, energy))
        probe = self.probe("--rounds", "1", "--interval", "0")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        expected = expected_snapshot(measure, energy)
        shown = {}
        for line in probe.lines:
            for key in expected:
                match = re.match(rf"^  {re.escape(key)} +(\S+)  (.+)$", line)
                if match:
                    shown[key] = match.groups()
        self.assertEqual(set(shown), set(expected), probe.transcript())
        for key, (value, meaning) in shown.items():
            self.assertTrue(shown_as(value, expected[key]), (key, value, expected[key]))
            self.assertEqual(meaning, MEANINGS[key])


class TcpLineTests(LineCases, unittest.TestCase):
    transport_class = TcpTransport

    def test_scan_of_every_unit_id(self):
        self.transport.start_peer("--unit", "200")
        start = time.monotonic()
        probe = self.probe("--scan", "--slave", "1-247", "--scan-timeout", "20")
        code = probe.finish(timeout=3 * DEADLINE)
        took = time.monotonic() - start
        # A figure for the manual, not a limit.
        print(f"\n[figure] scan of unit ids 1-247, 20 ms a try, pymodbus on loopback TCP: {took:.2f} s", file=sys.stderr)
        self.assertEqual(code, 0, probe.transcript())
        self.assertEqual([unit for _, unit, _ in found_meters(probe.lines)], [200])


class RtuLineTests(LineCases, unittest.TestCase):
    transport_class = RtuTransport

    def test_scan_lines_tries_every_common_line_setting(self):
        # A pseudo-terminal passes bytes whatever its speed and framing, so the
        # meter answers at every setting: each must be tried, and printed so.
        self.transport.start_peer("--unit", "2")
        probe = self.probe("--scan", "--scan-lines", "--slave", "2", "--scan-timeout", "20")
        self.assertEqual(probe.finish(timeout=3 * DEADLINE), 0, probe.transcript())
        settings = [options.split()[2:] for options, _, _ in found_meters(probe.lines)]
        expected = []
        for speed in ("9600", "19200", "38400", "4800", "2400", "115200"):
            for framing in ([], ["--parity", "E"], ["--parity", "O"], ["--stop-bits", "2"]):
                expected.append(["--baud", speed] + framing)
        self.assertEqual(settings, expected, probe.transcript())

    def test_extra_gap_keeps_the_line_quiet_longer(self):
        measure, energy = register_set(9)
        self.transport.start_peer("--values", self.values_file("a.json", measure, energy))
        probe = self.probe("--extra-gap", "150", "--rounds", "3", "--interval", "0", "--json")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        text = "\n".join(probe.lines)
        (line_ms,) = [float(t) for t in re.findall(r"^# line time: ([0-9.]+) ms waiting", text, re.M)]
        # Six requests, each after at least the widened gap: a lower bound the
        # link must keep, whatever the machine's speed.
        self.assertGreaterEqual(line_ms, 6 * 150, probe.transcript())
        # The gap is the line's, not the meter's: no round's time holds the
        # two gaps before its requests.
        took = [float(t) for t in re.findall(r"round \d completed in ([0-9.]+) ms", text)]
        self.assertEqual(len(took), 3, probe.transcript())
        self.assertTrue(all(ms < 2 * 150 for ms in took), took)


class SimulatedLineTests(unittest.TestCase):
    """The same tools against the probe's simulated meter."""

    def setUp(self):
        if not PROBE or not os.access(PROBE, os.X_OK):
            self.skipTest("QRM710_PROBE does not name the built probe")

    def run_probe(self, *args, timeout=DEADLINE):
        proc = Proc([PROBE] + list(args), "probe")
        self.addCleanup(proc.stop)
        return proc.finish(timeout), proc

    def test_scan_finds_the_simulated_unit_and_only_it(self):
        code, proc = self.run_probe("--scan", "--sim-unit", "9", "--scan-timeout", "20", timeout=3 * DEADLINE)
        self.assertEqual(code, 0, proc.transcript())
        self.assertEqual(found_meters(proc.lines), [("--sim-unit 9", 9, "answered")], proc.transcript())
        self.assertTrue(any(line.startswith("# scan: 256 of 256 tried in ") for line in proc.lines))
        # Piped, progress comes as lines every few seconds.
        progress = re.compile(r"^scan: \d+ of 256 tried, 1 found, about [0-9.]+ s left$")
        self.assertTrue(any(progress.match(line) for line in proc.errors), proc.transcript())
        code, proc = self.run_probe("--sim-unit", "9", "--slave", "9", "--rounds", "1", "--json")
        self.assertEqual(code, 0, proc.transcript())
        self.assertEqual(len(snapshots(proc.lines)), 1)

    def test_several_meters_where_one_answers(self):
        code, proc = self.run_probe("--slave", "1,2", "--rounds", "2", "--interval", "0", "--timeout", "100", "--json")
        self.assertEqual(code, 9, proc.transcript())
        kinds = [(unit, kind) for unit, _, kind, _ in meter_rounds(proc.lines)]
        self.assertEqual(kinds, [(1, "completed"), (2, "failed")] * 2, proc.transcript())
        self.assertEqual(len(proc.errors), 1, proc.transcript())
        self.assertIn("meters completed no round: unit 2;", proc.errors[0])

    def test_phases_view(self):
        code, proc = self.run_probe("--view", "phases", "--rounds", "2", "--interval", "0")
        self.assertEqual(code, 0, proc.transcript())
        rows, items = phases_shown(proc.lines)
        self.assertEqual(set(rows), {label for label, _ in PHASE_ROWS}, proc.transcript())
        self.assertEqual(items["frequency"], "50")
        self.assertTrue(all(200 <= float(v) <= 260 for v in rows["voltage"]), rows["voltage"])
        self.assertNotIn("\x1b[", "\n".join(proc.lines), "piped output is never redrawn")

    def test_terminal_redraws_in_place(self):
        for view in ("table", "phases"):
            with self.subTest(view=view):
                output, code = run_on_terminal([PROBE, "--view", view, "--rounds", "3", "--interval", "50"])
                self.assertEqual(code, 0, output)
                self.assertEqual(output.count(b"\x1b[2J"), 1, output)  # the screen is cleared once
                self.assertEqual(output.count(b"\x1b[H"), 3, output)  # and drawn anew each round
                # Cut to the terminal's 30 rows and 60 columns: a taller or
                # wider screen would scroll.
                screen = output.rsplit(b"\x1b[H", 1)[1].split(b"\x1b[J")[0]
                lines = screen.decode("utf-8").replace("\x1b[K", "").split("\r\n")
                self.assertLessEqual(len(lines), 30, screen)
                widths = [sum(2 if ord(c) > 0x2E7F else 1 for c in line) for line in lines]
                self.assertLessEqual(max(widths), 60, lines)
                self.assertIn(b"rounds: 3 completed, 0 failed", output)

    def test_bad_combinations_are_usage_errors(self):
        cases = [
            (["--scan", "--write", "5505=1"], "--scan polls and writes nothing"),
            (["--scan", "--rounds", "2"], "--scan polls and writes nothing"),
            (["--scan-lines"], "--scan-lines goes with --scan"),
            (["--scan", "--scan-lines"], "--scan-lines applies to --rtu only"),
            (["--rtu", "/dev/null", "--scan", "--scan-lines", "--baud", "9600"], "tries the line settings itself"),
            (["--json", "--view", "phases"], "--view phases does not apply"),
            (["--view", "wide"], "expected table or phases"),
            (["--slave", "5-1"], "runs backwards"),
            (["--slave", "1,2,1"], "1 is listed twice"),
            (["--slave", "1,"], "an empty item"),
            (["--slave", "1-256"], "out of range"),
            (["--rtu", "/dev/null", "--slave", "0"], "broadcast"),
            (["--rtu", "/dev/null", "--slave", "240-248"], "1..247"),
            (["--extra-gap", "5"], "apply to --rtu only"),
            (["--device-id", "4294967295", "--slave", "1,2"], "no device id for every meter"),
            (["--sim-unit", "256"], "out of range"),
            (["--tcp", "127.0.0.1:1502", "--sim-unit", "2"], "simulated meter only"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                code, proc = self.run_probe(*args)
                self.assertEqual(code, 2, proc.transcript())
                self.assertEqual(len(proc.errors), 1, proc.transcript())
                self.assertIn(words, proc.errors[0])


def run_on_terminal(argv, rows=30, columns=60):
    """Runs argv with its output on a pseudo-terminal; (all it wrote, exit code)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    os.close(slave)
    output = b""
    end = time.monotonic() + DEADLINE
    try:
        while time.monotonic() < end:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's last writer is gone
                break
            if not chunk:
                break
            output += chunk
        code = proc.wait(5)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)
        os.close(master)
    return output, code


if __name__ == "__main__":
    unittest.main(verbosity=2)
