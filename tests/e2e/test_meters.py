#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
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
    KEY,
    MEANINGS,
    REGISTERS,
    PROBE,
    Proc,
    PeerFixture,
    REFUSE_SPEED,
    RtuTcpTransport,
    RtuTransport,
    TcpTransport,
    refusing_speed,
    UPDATE_TIME,
    expected_snapshot,
    f32,
    register_set,
    rounds,
    snapshots,
    summary,
    untimed,
)

FOUND = re.compile(r"^(--\S+.*?) --slave (\d+)  # (.*)$")

# What --view phases shows where, by the measurements' ids; the keys come from
# the register map. Rows: label, then the measurements of its four columns.
PHASE_ROWS = [
    (label, [KEY[ident] for ident in ids])
    for label, ids in [
        ("voltage", ["phase_a_voltage", "phase_b_voltage", "phase_c_voltage", "average_phase_voltage"]),
        ("current", ["phase_a_current", "phase_b_current", "phase_c_current", "average_phase_current"]),
        ("active power", ["phase_a_active_power", "phase_b_active_power", "phase_c_active_power", "total_active_power"]),
        ("reactive power",
         ["phase_a_reactive_power", "phase_b_reactive_power", "phase_c_reactive_power", "total_reactive_power"]),
        ("apparent power",
         ["phase_a_apparent_power", "phase_b_apparent_power", "phase_c_apparent_power", "total_apparent_power"]),
        ("power factor", ["phase_a_power_factor", "phase_b_power_factor", "phase_c_power_factor", "total_power_factor"]),
        ("line voltage", ["line_ab_voltage", "line_bc_voltage", "line_ca_voltage", "average_line_voltage"]),
    ]
]
# The items two to a line: label, then the measurement shown.
PHASE_ITEMS = {
    label: KEY[ident]
    for label, ident in [
        ("frequency", "frequency"),
        ("neutral current", "neutral_current"),
        ("demand, present", "active_power_demand_present"),
        ("demand, predicted", "active_power_demand_predicted"),
        ("active energy, forward", "forward_active_energy"),
        ("active energy, reverse", "reverse_active_energy"),
        ("reactive energy, forward", "forward_reactive_energy"),
        ("reactive energy, reverse", "reverse_reactive_energy"),
    ]
}
# The decimals each key's value is shown with: as many as its divisor has zeros.
DECIMALS = {row.key: len(str(row.divisor)) - 1 for row in REGISTERS}


def meter_rounds(lines):
    """(meter, round, "completed" or "failed", snapshot or None) of every
    object a --json run printed."""
    return [(obj["meter"], obj["round"], obj["status"], obj.get("snapshot")) for obj in rounds(lines)]


def probe_errors(proc):
    """The probe's error lines (with --json its other lines share standard error)."""
    return [line for line in proc.errors if line.startswith("qrm710-probe: ")]


def body(snapshot):
    return {k: v for k, v in snapshot.items() if k != UPDATE_TIME}


# What the meters of the scan tests say they are, asked, and how the probe
# shows it: the objects by name, bytes other than printable ASCII escaped.
IDENTITY = {"VendorName": "Acme", "ProductCode": "PM-3", "MajorMinorRevision": "2.1",
            "ProductName": 'Three-phase "meter"', "ModelName": "X\x1b[2J"}
# pymodbus's server id: the basic objects joined with "-", then its run
# indicator, on (0xFF).
IDENTITY_SERVER_ID = b"Acme-PM-3-2.1\xff"
IDENTITY_TEXT = ('vendor "Acme", product code "PM-3", revision "2.1", product name "Three-phase \\"meter\\"", '
                 'model "X\\x1b[2J"; server id ' + IDENTITY_SERVER_ID.hex() + ' ("Acme-PM-3-2.1")')


def found_meters(lines):
    """(options before --slave, unit, what it said) of every meter a scan printed."""
    return [(m.group(1), int(m.group(2)), m.group(3)) for m in map(FOUND.match, lines) if m]


def shown_as(token, value, key):
    """The value with its divisor's decimals (2.070, 12.0, 232), read back to
    the value in the precision it has: a float's for the registers divided in
    single precision."""
    decimals = DECIMALS[key]
    if not re.fullmatch(rf"-?\d+" + (rf"\.\d{{{decimals}}}" if decimals else ""), token):
        return False
    shown = float(token)
    return shown == value or f32(shown) == f32(value) == value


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
        return "slave" if isinstance(self.transport, (RtuTransport, RtuTcpTransport)) else "unit"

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
                probe = self.probe("--slave", slaves, "--rounds", "2", "--interval", "0", "--timeout", "1000", "--json",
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
                meters = [line for line in probe.errors if line.startswith("meter: ")]
                self.assertEqual(len(meters), len(units), probe.transcript())
                for i, (line, unit) in enumerate(zip(meters, units)):
                    self.assertTrue(line.endswith(f"{label} {unit}, driver qrm710, device id {10 + i}"), line)
                for unit in units:
                    done = 2 if unit in good else 0
                    prefix = f"{label} {unit}: rounds {done} completed, {2 - done} failed; "
                    self.assertTrue(any(line.startswith(prefix) for line in probe.errors), (prefix, probe.transcript()))
                bad = len(units) - len(good)
                self.assertEqual(summary(probe.errors), f"rounds: {2 * len(good)} completed, {2 * bad} failed")
                errors = probe_errors(probe)
                self.assertEqual(len(errors), 0 if exit_code == 0 else 1, probe.transcript())
                if exit_code != 0:
                    self.assertEqual(probe.errors[-1], errors[0], "the error line comes last")
                if exit_code == 9:
                    self.assertIn(f"1 of 3 meters completed no round: {label} 4;", errors[0])

    def test_scan_finds_the_meters_on_the_line(self):
        measure, energy = register_set(7)
        self.transport.start_peer(
            "--unit", "3,9", "--refuse-units", "12", "--values", self.values_file("a.json", measure, energy),
            "--identity", json.dumps(IDENTITY)
        )
        probe = self.probe("--scan", "--slave", "1-14", "--scan-timeout", "300")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        found = found_meters(probe.lines)
        self.assertEqual([unit for _, unit, _ in found], [3, 9, 12], probe.transcript())
        self.assertEqual([what for _, _, what in found[:2]], ["answered", "answered"])
        self.assertEqual(found[2][2], "answered exception 2, illegal data address: a device is there")
        # Under each find, who the device says it is: its identification's
        # objects (the regular ones too, which its conformity level offers)
        # and its server id.
        said = [line for line in probe.lines if line.startswith("#   ")]
        self.assertEqual(said, [f"#   unit {unit}: {IDENTITY_TEXT}" for unit in (3, 9, 12)], probe.transcript())
        for i, line in enumerate(probe.lines):
            if line.startswith("#   "):
                self.assertRegex(probe.lines[i - 1], rf" --slave {line.split()[2].rstrip(':')}  # ")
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
        # On RTU: the line setting tried, and how to try the others (behind a
        # device server they are the server's).
        on_serial = isinstance(self.transport, RtuTransport)
        tried = "3 tried at 9600 8N1; other speeds and framings: --scan-lines" if on_serial else "3 tried"
        self.assertEqual(probe.errors[-1], f"qrm710-probe: no meter answered ({tried})", probe.transcript())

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
                self.assertTrue(shown_as(cell, expected[key], key), (label, key, cell, expected[key]))
        self.assertEqual(set(items), set(PHASE_ITEMS), probe.transcript())
        for label, key in PHASE_ITEMS.items():
            self.assertTrue(shown_as(items[label], expected[key], key), (label, items[label], expected[key]))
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
            self.assertTrue(shown_as(value, expected[key], key), (key, value, expected[key]))
            self.assertEqual(meaning, MEANINGS[key])


class TcpLineTests(LineCases, unittest.TestCase):
    transport_class = TcpTransport

    def test_scan_json_gives_an_object_a_find(self):
        self.transport.start_peer("--unit", "3,9", "--identity", json.dumps(IDENTITY))
        probe = self.probe("--scan", "--slave", "1-10", "--scan-timeout", "500", "--json")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        finds = [json.loads(line) for line in probe.lines]
        link = " ".join(self.transport.probe_link())
        self.assertEqual(finds, [{"unit": unit, "options": f"{link} --slave {unit}", "found": "answered",
                                  "identification": IDENTITY, "server_id": IDENTITY_SERVER_ID.hex(),
                                  "server_id_text": "Acme-PM-3-2.1"}
                                 for unit in (3, 9)], probe.transcript())
        # The lines a person reads, the summary among them, on standard error.
        self.assertEqual([line for line in probe.errors if line.endswith("# answered")],
                         [f"{link} --slave {unit}  # answered" for unit in (3, 9)], probe.transcript())
        self.assertTrue(any(line.startswith("# scan: 10 of 10 tried") for line in probe.errors), probe.transcript())

    def test_a_device_that_answers_for_every_unit_id_is_called_out(self):
        self.transport.start_peer("--any-unit")
        probe = self.probe("--scan", "--scan-timeout", "500")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        found = [line for line in probe.lines if not line.startswith("#")]
        self.assertEqual(found, [f"{' '.join(self.transport.probe_link())} --slave 1  # answers for every unit id: a "
                                 "gateway in pass-through, or a device that ignores the unit id (256 unit ids tried, "
                                 "the same answer from each)"], probe.transcript())
        self.assertRegex(probe.lines[-1], r"^# scan: 256 of 256 tried in .*, 1 found$")
        # A few like meters at ids a serial line has are each a meter.
        probe = self.probe("--scan", "--slave", "1-3", "--scan-timeout", "500")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        self.assertEqual(len([line for line in probe.lines if line.endswith("# answered")]), 3, probe.transcript())

    def test_scan_of_every_unit_id(self):
        self.transport.start_peer("--unit", "200")
        start = time.monotonic()
        probe = self.probe("--scan", "--slave", "1-247", "--scan-timeout", "100")
        code = probe.finish(timeout=3 * DEADLINE)
        took = time.monotonic() - start
        # A figure for the manual, not a limit.
        print(f"\n[figure] scan of unit ids 1-247, 100 ms a try, pymodbus on loopback TCP: {took:.2f} s", file=sys.stderr)
        self.assertEqual(code, 0, probe.transcript())
        self.assertEqual([unit for _, unit, _ in found_meters(probe.lines)], [200])


    def test_a_small_terminal_shows_every_meter_a_page_at_a_time(self):
        values, _ = self.per_unit_values([1, 2, 3])
        self.transport.start_peer("--unit", "1,2,3", *values)
        link = [PROBE] + self.transport.probe_link() + ["--slave", "1,2,3"]
        # (view, rounds, every meter seen in turn, the hint on the footer)
        for view, rounds, all_seen, hint in (("phases", "12", True, None), ("table", "2", False, "--view phases")):
            with self.subTest(view=view):
                output, code = run_on_terminal(link + ["--view", view, "--rounds", rounds, "--interval", "500"],
                                               rows=24, columns=80)
                self.assertEqual(code, 0, output)
                frames = screens(output)
                self.assertTrue(frames, output)
                for frame in frames:
                    self.assertLessEqual(len(frame), 23, frame)  # the cursor's row below
                    self.assertLessEqual(max(map(columns, frame)), 80, frame)
                footers = [frame[-1] for frame in frames]
                for footer in footers:
                    self.assertRegex(footer, r"^\[page \d/\d+: unit \d.*\] all at once: a terminal of \d+ rows")
                    self.assertEqual(hint is not None and f", {hint}," in footer, hint is not None, footer)
                    self.assertNotIn(f"--view {view}", footer, "the view in use is never suggested")
                shown = {int(m) for frame in frames for line in untimed(frame) for m in re.findall(r"^unit (\d): round", line)}
                if all_seen:
                    self.assertEqual(shown, {1, 2, 3}, footers)


class RtuTcpLineTests(LineCases, unittest.TestCase):
    transport_class = RtuTcpTransport

    def test_the_line_is_the_device_servers(self):
        # Its speed and framing are set on the server, not by the probe.
        for option in (["--baud", "19200"], ["--parity", "E"], ["--rts", "up"], ["--scan", "--scan-lines"]):
            with self.subTest(option=option):
                probe = Proc([PROBE, "--rtu-tcp", "127.0.0.1"] + option, "probe")  # refused before connecting
                self.addCleanup(probe.stop)
                self.assertEqual(probe.finish(), 2, probe.transcript())
                self.assertIn("the device server sets the line's speed and framing", probe.errors[0])

    def test_extra_gap_keeps_the_line_quiet_longer(self):
        self.transport.start_peer()
        probe = self.probe("--extra-gap", "150", "--rounds", "2", "--interval", "0", "--json")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        (line_ms,) = [float(t) for t in re.findall(r"^line time: ([0-9.]+) ms waiting", "\n".join(probe.errors), re.M)]
        self.assertGreaterEqual(line_ms, 4 * 150, probe.transcript())


class RtuLineTests(LineCases, unittest.TestCase):
    transport_class = RtuTransport

    def test_scan_lines_tries_every_common_line_setting(self):
        # A pseudo-terminal passes bytes whatever its speed, and takes two stop
        # bits but no parity: the meter answers at every setting the port
        # takes, each must be tried and printed so, and those with a parity
        # are skipped with a note, read back from the port.
        self.transport.start_peer("--unit", "2")
        probe = self.probe("--scan", "--scan-lines", "--scan-all-lines", "--slave", "2", "--scan-timeout", "500")
        self.assertEqual(probe.finish(timeout=3 * DEADLINE), 0, probe.transcript())
        settings = [options.split()[2:] for options, _, _ in found_meters(probe.lines)]
        expected = []
        skipped = []
        for speed in ("9600", "19200", "38400", "4800", "2400", "115200"):
            for framing in ([], ["--stop-bits", "2"]):
                expected.append(["--baud", speed] + framing)
            for parity in "EO":
                skipped.append(f"scan: {speed} 8{parity}1 skipped: the port does not open at this setting (cannot set "
                               f"{self.transport.probe_end} to 8{parity}1: the port does not take parity {parity} "
                               "(it runs 8N1))")
        self.assertEqual(settings, expected, probe.transcript())
        self.assertEqual([line for line in probe.errors if " skipped: " in line], skipped, probe.transcript())

    def test_scan_lines_stops_after_the_setting_where_meters_answered(self):
        self.transport.start_peer("--unit", "2,5")
        probe = self.probe("--scan", "--scan-lines", "--slave", "1-6", "--scan-timeout", "500")
        self.assertEqual(probe.finish(timeout=3 * DEADLINE), 0, probe.transcript())
        self.assertEqual([(options.split()[2:4], unit) for options, unit, _ in found_meters(probe.lines)],
                         [(["--baud", "9600"], 2), (["--baud", "9600"], 5)], probe.transcript())
        self.assertRegex(probe.lines[-1], r"^# scan: 6 of 6 tried in .*, 2 found; 23 more line settings not tried, as "
                                          r"meters answered at this one \(--scan-all-lines tries them\)$")
        probe = self.probe("--scan", "--scan-all-lines", "--slave", "1")
        self.assertEqual(probe.finish(), 2, probe.transcript())
        self.assertIn("--scan-all-lines goes with --scan --scan-lines", probe.errors[-1])

    def test_scan_first_stops_at_the_first_meter(self):
        self.transport.start_peer("--unit", "3,9")
        probe = self.probe("--scan", "--scan-first", "--slave", "1-14", "--scan-timeout", "500")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        self.assertEqual([unit for _, unit, _ in found_meters(probe.lines)], [3], probe.transcript())
        self.assertIn("# scan: 3 of 14 tried", probe.lines[-1])
        self.assertTrue(probe.lines[-1].endswith(", 1 found (--scan-first: the first one)"), probe.lines[-1])

    def test_scan_progress_names_the_line_setting_on_a_terminal(self):
        self.transport.start_peer("--silent")
        argv = [PROBE] + self.transport.probe_link() + ["--scan", "--slave", "1-4", "--scan-timeout", "100"]
        output, code = run_on_terminal(argv)
        self.assertEqual(code, 6, output)
        self.assertRegex(output.decode("utf-8"), r"\rscan: [0-3] of 4 tried at 9600 8N1, 0 found, about [0-9.]+ s left")

    def test_scan_lines_skips_a_setting_the_port_cannot_take(self):
        if not REFUSE_SPEED:
            self.skipTest("QRM710_REFUSE_SPEED does not name the preloaded library")
        # (peer options, exit code, the wait a try): a meter that answers at
        # every setting (a wait it never runs out of), and a silent line.
        for peer, expected, wait in ((["--unit", "2"], 0, "500"), (["--silent"], 6, "20")):
            with self.subTest(peer=peer):
                meter = self.transport.start_peer(*peer)
                probe = self.probe("--scan", "--scan-lines", "--scan-all-lines", "--slave", "2", "--scan-timeout", wait,
                                   env=refusing_speed(115200))
                self.assertEqual(probe.finish(timeout=3 * DEADLINE), expected, probe.transcript())
                meter.stop()
                skipped = [line for line in probe.errors if line.startswith("scan: ") and " skipped: " in line]
                # 115200 baud, and (a pseudo-terminal has no parity) 8E1 and 8O1 at every speed.
                refused = [f"{speed} 8{parity}1" for speed in ("9600", "19200", "38400", "4800", "2400")
                           for parity in "EO"]
                refused += [f"115200 {framing}" for framing in ("8N1", "8E1", "8O1", "8N2")]
                self.assertEqual([line.split(" skipped: ")[0] for line in skipped],
                                 [f"scan: {setting}" for setting in refused], probe.transcript())
                self.assertIn("# scan: 10 of 10 tried", probe.lines[-1])
                if expected == 0:
                    bauds = {options.split()[3] for options, _, _ in found_meters(probe.lines)}
                    self.assertEqual(bauds, {"9600", "19200", "38400", "4800", "2400"}, probe.transcript())
                    continue
                self.assertEqual(
                    probe.errors[-1],
                    "qrm710-probe: no meter answered (10 tried at 10 line settings (9600, 19200, 38400, 4800, 2400, "
                    "115200 baud, each 8N1, 8E1, 8O1, 8N2); skipped: " + ", ".join(refused) + ")",
                )

    def test_extra_gap_keeps_the_line_quiet_longer(self):
        measure, energy = register_set(9)
        self.transport.start_peer("--values", self.values_file("a.json", measure, energy))
        gap_ms = 500
        probe = self.probe("--extra-gap", str(gap_ms), "--rounds", "3", "--interval", "0", "--json")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        text = "\n".join(probe.errors)
        (line_ms,) = [float(t) for t in re.findall(r"^line time: ([0-9.]+) ms waiting", text, re.M)]
        # Six requests, each after at least the widened gap, by the probe's
        # own clock: a lower bound the link must keep, whatever the machine's
        # speed. (The gap itself is asserted in the link's tests, in virtual
        # time.)
        self.assertGreaterEqual(line_ms, 6 * gap_ms, probe.transcript())
        # The gap is the line's, not the meter's: no round's time holds the
        # two gaps before its requests, far more than a fair round takes.
        took = [float(t) for t in re.findall(r"round \d completed in ([0-9.]+) ms", text)]
        self.assertEqual(len(took), 3, probe.transcript())
        self.assertTrue(all(ms < 2 * gap_ms for ms in took), took)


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
        code, proc = self.run_probe("--scan", "--sim-unit", "9", "--scan-timeout", "100", timeout=3 * DEADLINE)
        self.assertEqual(code, 0, proc.transcript())
        self.assertEqual(found_meters(proc.lines), [("--sim-unit 9", 9, "answered")], proc.transcript())
        # It says what it is, as a meter that identifies itself does.
        server_id = (b"\x09\xff" + b"qrm710-probe simulated meter").hex()
        said = [line for line in proc.lines if line.startswith("#   ")]
        self.assertEqual(len(said), 1, proc.transcript())
        self.assertRegex(said[0], r'^#   unit 9: vendor "qrm710-probe", product code "simulated meter", revision '
                         rf'"\d+\.\d+\.\d+"; server id {server_id} \("qrm710-probe simulated meter"\)$')
        self.assertTrue(any(line.startswith("# scan: 256 of 256 tried in ") for line in proc.lines))
        # Piped, progress comes as lines every few seconds.
        progress = re.compile(r"^scan: \d+ of 256 tried, 1 found, about [0-9.]+ s left$")
        self.assertTrue(any(progress.match(line) for line in proc.errors), proc.transcript())
        code, proc = self.run_probe("--sim-unit", "9", "--slave", "9", "--rounds", "1", "--json")
        self.assertEqual(code, 0, proc.transcript())
        self.assertEqual(len(snapshots(proc.lines)), 1)

    def test_several_meters_where_one_answers(self):
        code, proc = self.run_probe("--slave", "1,2", "--rounds", "2", "--interval", "0", "--timeout", "1000", "--json")
        self.assertEqual(code, 9, proc.transcript())
        kinds = [(unit, kind) for unit, _, kind, _ in meter_rounds(proc.lines)]
        self.assertEqual(kinds, [(1, "completed"), (2, "failed")] * 2, proc.transcript())
        (error,) = probe_errors(proc)
        self.assertIn("meters completed no round: unit 2;", error)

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

    def test_a_failure_line_on_an_80_column_terminal_shows_its_cause_and_hint(self):
        fault = ["--sim-fault", "timeout", "--sim-fault-at", "1", "--sim-fault-rounds", "3", "--timeout", "100"]
        output, code = run_on_terminal([PROBE, "--rounds", "3", "--interval", "50", *fault], rows=40, columns=80)
        self.assertEqual(code, 6, output)  # no round completed
        (last,) = screens(output)[-1:]
        self.assertLessEqual(max(columns(line) for line in last), 80, last)
        text = " ".join(line.strip() for line in last)
        failed = re.search(r"(\d\d:\d\d:\d\d\.\d{3}) round 3 failed after .* ms: read 64 at 5505: no answer within 100 ms: "
                           r"check the unit id and the gateway's settings; `--scan` finds meters; Get_Value: ", text)
        self.assertTrue(failed, last)
        self.assertNotRegex(text, r"\d{4}-\d\d-\d\dT", "the screen's time is short")

    def test_bad_combinations_are_usage_errors(self):
        cases = [
            (["--scan", "--write", "5505=1"], "--scan polls and writes nothing"),
            (["--scan", "--rounds", "2"], "--scan polls and writes nothing"),
            (["--scan-lines"], "--scan-lines goes with --scan"),
            (["--scan-first"], "--scan-first goes with --scan"),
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


def columns(line):
    """Terminal columns of a line: the Chinese names take two a character."""
    return sum(2 if ord(c) > 0x2E7F else 1 for c in line)


def screens(output):
    """The lines of every screen a redrawing run drew, in order."""
    frames = []
    for drawn in output.split(b"\x1b[H")[1:]:
        screen = drawn.split(b"\x1b[J")[0].replace(b"\x1b[2J", b"").replace(b"\x1b[K", b"")
        frames.append([line for line in screen.decode("utf-8").split("\r\n") if line])
    return frames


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
