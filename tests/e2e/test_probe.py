#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""End-to-end tests: qrm710-probe (the driver loaded as a host loads it, on the
host runtime and the probe's libmodbus link) against pymodbus as an independent meter, over
Modbus TCP on 127.0.0.1 and over RTU through a socat pseudo-terminal pair, and
the probe on its own against its simulated meter.

What the probe prints is compared with what is expected from the registers the
peer serves, decoded here on their own terms.
"""
import datetime
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# PYTHON and SOCAT go unused here but stay importable from this module, for
# suites written before harness.py held them.
from harness import (  # noqa: F401
    PROBE,
    PYTHON,
    SOCAT,
    KEYS,
    KEY,
    MEASUREMENTS,
    MEANINGS,
    ENERGIES,
    UPDATE_TIME,
    DEADLINE,
    expected_snapshot,
    register_set,
    quiet_port,
    Proc,
    snapshots,
    snapshot_text,
    failures,
    rounds,
    round_lines,
    summary,
    untimed,
    TcpTransport,
    RtuTransport,
    RtuTcpTransport,
    PeerFixture,
)


class PeerCases(PeerFixture):
    """The cases every transport runs."""

    def test_rounds_decode_to_the_served_registers(self):
        measure, energy = register_set(1)
        self.transport.start_peer("--values", self.values_file("a.json", measure, energy))
        probe = self.probe("--rounds", "3", "--interval", "0", "--json", "--device-id", "42")
        code = probe.finish()
        self.assertEqual(code, 0, probe.transcript())
        got = snapshots(probe.lines)
        self.assertEqual(len(got), 3, probe.transcript())
        expected = expected_snapshot(measure, energy)
        for i, snapshot in enumerate(got):
            self.assert_snapshot(snapshot, expected, f"round {i + 1}")
        self.assertEqual(summary(probe.errors), "rounds: 3 completed, 0 failed")
        self.assertIn("不支持变量", "\n".join(round_lines(probe.errors, "completed")))

    def test_writes_change_the_peers_registers_and_are_confirmed(self):
        measure, energy = register_set(2)
        state = os.path.join(self.work.name, "state.json")
        self.transport.start_peer("--values", self.values_file("a.json", measure, energy), "--state", state)
        probe = self.probe(
            "--write", "5505=4321", "--write-run", "5520=1,2,65535", "--rounds", "1", "--interval", "0", "--json"
        )
        code = probe.finish()
        self.assertEqual(code, 0, probe.transcript())
        writes = [line for line in probe.errors if line.startswith("write")]
        self.assertEqual(len(writes), 2, probe.transcript())
        self.assertIn("(code 206, result 0): status 1,", writes[0])
        self.assertIn("(code 210, result 0): status 1,", writes[1])
        with open(state, encoding="utf-8") as source:
            registers = json.load(source)
        self.assertEqual([registers[str(a)] for a in (5505, 5520, 5521, 5522)], [4321, 1, 2, 65535])
        self.assertEqual(registers["5506"], measure[1], "a neighbour of the write is untouched")
        # The round after the writes reads them back.
        (snapshot,) = snapshots(probe.lines)
        self.assertEqual(snapshot[KEY["phase_a_voltage"]], 4321.0)

    def test_writes_alone_poll_nothing(self):
        measure, energy = register_set(4)
        state = os.path.join(self.work.name, "state.json")
        self.transport.start_peer("--values", self.values_file("a.json", measure, energy), "--state", state)
        probe = self.probe("--write-run", "5520=1,2,3", "--no-poll", "--json")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        with open(state, encoding="utf-8") as source:
            registers = json.load(source)
        self.assertEqual([registers[str(a)] for a in (5520, 5521, 5522)], [1, 2, 3])
        self.assertEqual(snapshots(probe.lines), [], probe.transcript())
        self.assertEqual(round_lines(probe.errors, "(completed|failed)"), [], probe.transcript())
        self.assertEqual(summary(probe.errors), "rounds: 0 completed, 0 failed")
        self.assertTrue(any(line.startswith("requests: 1, answered 1,") for line in probe.errors), probe.transcript())

    def test_writes_the_peer_does_not_take_are_not_confirmed(self):
        measure, energy = register_set(3)
        state = os.path.join(self.work.name, "state.json")
        cases = [
            # (peer options, probe write options, expected status, reached the peer)
            ([], ["--write", "4000=1"], "-1", False),  # exception: illegal data address
            ([], ["--write-run", "5520=" + ",".join(["7"] * 124)], "-1", False),  # beyond one request
            (["--bad-echo"], ["--write", "5530=99"], "3", True),  # answered with another value
        ]
        for peer_args, write, status, reached in cases:
            with self.subTest(write=write[0], peer=peer_args):
                peer = self.transport.start_peer(
                    "--values", self.values_file("a.json", measure, energy), "--state", state, *peer_args
                )
                probe = self.probe(*write, "--rounds", "1", "--interval", "0", "--json")
                code = probe.finish()
                peer.stop()
                self.assertEqual(code, 7, probe.transcript())
                (line,) = [line for line in probe.errors if line.startswith("write")]
                self.assertIn(f"status {status},", line)
                if status == "-1":
                    self.assertIn("SPModbus get error", probe.errors)
                with open(state, encoding="utf-8") as source:
                    registers = json.load(source)
                if write[0] == "--write-run":
                    self.assertEqual(registers["5520"], measure[15], "a refused request never reached the meter")
                if reached:
                    self.assertEqual(registers["5530"], 99)
                self.assertEqual(len(snapshots(probe.lines)), 1, "polling goes on after a failed write")

    def test_peer_stopped_and_started_again(self):
        measure_a, energy_a = register_set(4)
        measure_b, energy_b = register_set(5)
        expected_a = expected_snapshot(measure_a, energy_a)
        expected_b = expected_snapshot(measure_b, energy_b)
        peer = self.transport.start_peer("--values", self.values_file("a.json", measure_a, energy_a))
        probe = self.probe("--rounds", "0", "--interval", "100", "--timeout", "1000", "--json")
        probe.wait_for(lambda lines: len(snapshots(lines)) >= 2, "two rounds from the first peer")
        peer.signal(signal.SIGKILL)
        peer.stop()
        probe.wait_for(lambda lines: len(failures(lines)) >= 2, "rounds failing while the peer is away")
        # The new peer refuses its first two energy reads: those rounds have a
        # fresh measurement block and must still not be published.
        self.transport.start_peer(
            "--values", self.values_file("b.json", measure_b, energy_b), "--refuse-energy", "2"
        )

        def body(snapshot):
            return {k: v for k, v in snapshot.items() if k != UPDATE_TIME}

        def resumed(lines):
            return sum(1 for s in snapshots(lines) if body(s) == expected_b) >= 2

        probe.wait_for(resumed, "rounds from the restarted peer")
        probe.signal(signal.SIGTERM)
        code = probe.finish()
        self.assertEqual(code, 0, probe.transcript())

        got = snapshots(probe.lines)
        seen_b = False
        for i, snapshot in enumerate(got):
            self.assertTrue(body(snapshot) in (expected_a, expected_b), f"snapshot {i + 1} mixes two rounds: {snapshot}")
            if body(snapshot) == expected_b:
                seen_b = True
            else:
                self.assertFalse(seen_b, "a round of the first peer after the second one's")
        refused = [reason for _, reason in failures(probe.lines) if "exception" in reason]
        self.assertEqual(len(refused), 2, probe.transcript())
        self.assertEqual(len(round_lines(probe.errors, "completed")), len(got))
        self.assertIn("SPModbus get error", probe.errors)

    def test_silent_peer_gives_on_error_and_no_crash(self):
        self.transport.start_peer("--silent")
        probe = self.probe("--rounds", "2", "--interval", "0", "--timeout", "200", "--json", "--write", "5505=1")
        code = probe.finish()
        self.assertEqual(code, 6, probe.transcript())  # no round completed
        self.assertEqual(probe.errors.count("SPModbus get error"), 3, probe.transcript())
        self.assertEqual(len(round_lines(probe.errors, "failed")), 2)
        self.assertEqual([n for n, _ in failures(probe.lines)], [1, 2], probe.transcript())
        self.assertEqual(snapshots(probe.lines), [])
        self.assertTrue(any("status -1," in line for line in probe.errors))
        self.assertIn("errors 3 (silent 3)", "\n".join(probe.errors))


    def test_json_is_one_object_a_round_and_nothing_else(self):
        # Two meters, the second absent, with --debug: standard output carries
        # one object a round, failed ones too, and nothing else; the probe's
        # lines, the driver's console lines and the frame dump go to standard
        # error.
        measure, energy = register_set(6)
        self.transport.start_peer("--values", self.values_file("a.json", measure, energy))
        unit = getattr(self.transport, "unit", 1)
        began = time.time()
        probe = self.probe("--slave", f"{unit},{unit + 1}", "--rounds", "2", "--interval", "0", "--timeout", "1000",
                           "--json", "--debug")
        code = probe.finish()
        ended = time.time()
        self.assertEqual(code, 9, probe.transcript())
        objects = rounds(probe.lines)  # every line of standard output an object
        self.assertEqual([(o["meter"], o["round"], o["status"]) for o in objects],
                         [(unit, 1, "completed"), (unit + 1, 1, "failed"), (unit, 2, "completed"), (unit + 1, 2, "failed")],
                         probe.transcript())
        expected = expected_snapshot(measure, energy)
        failed_lines = round_lines(probe.errors, "failed")
        for line, obj in zip(probe.lines, objects):
            when = datetime.datetime.fromisoformat(obj["time"])
            self.assertTrue(began - 1 <= when.timestamp() <= ended + 1, obj["time"])
            local = datetime.datetime.fromtimestamp(when.timestamp()).astimezone().utcoffset()
            self.assertEqual(when.utcoffset(), local, f"{obj['time']}: the probe's local time and offset")
            if obj["status"] == "failed":
                self.assertTrue(obj["reason"] and any(obj["reason"] in x for x in failed_lines), (obj, failed_lines))
                continue
            self.assert_snapshot(obj["snapshot"], expected, f"round {obj['round']}")
            # The driver's 801 text as it is, not read and written again: the
            # digits it prints stay.
            members = dict(expected, **{UPDATE_TIME: obj["snapshot"][UPDATE_TIME]})
            self.assertEqual(line[line.index('"snapshot": ') + len('"snapshot": ') : -1], snapshot_text(members))
        self.assertIn("rvSize is 0", probe.errors)
        self.assertIn("SPModbus get error", probe.errors)
        self.assertEqual(summary(probe.errors), "rounds: 2 completed, 2 failed")

class TcpTests(PeerCases, unittest.TestCase):
    transport_class = TcpTransport


class RtuTcpTests(PeerCases, unittest.TestCase):
    transport_class = RtuTcpTransport

    def test_the_same_meter_shows_the_same_over_modbus_tcp(self):
        measure, energy = register_set(5)
        values = self.values_file("a.json", measure, energy)
        unit = str(RtuTcpTransport.unit)
        self.transport.start_peer("--values", values)
        tcp = TcpTransport(self)
        tcp.start_peer("--unit", unit, "--values", values)
        shown = {}
        for name, link in (("rtu-tcp", self.transport.probe_link()), ("tcp", tcp.probe_link() + ["--slave", unit])):
            for view in ("--json", "--view=table", "--view=phases"):
                # A generous timeout: a loaded machine must not make a peer seem silent.
                proc = Proc([PROBE] + link + ["--rounds", "1", "--timeout", "10000", view], "probe")
                self.addCleanup(proc.stop)
                self.assertEqual(proc.finish(), 0, proc.transcript())
                if view == "--json":
                    (snapshot,) = snapshots(proc.lines)
                    self.assert_snapshot(snapshot, expected_snapshot(measure, energy), name)
                    del snapshot[UPDATE_TIME]
                    shown[name, view] = snapshot
                else:
                    # The measurements as shown, without the lines that carry times.
                    shown[name, view] = [line for line in proc.lines if line.startswith("  ") and ":" not in line]
                    self.assertGreater(len(shown[name, view]), 10, proc.transcript())
        for view in ("--json", "--view=table", "--view=phases"):
            self.assertEqual(shown["rtu-tcp", view], shown["tcp", view], view)


class RtuTests(PeerCases, unittest.TestCase):
    transport_class = RtuTransport


# The simulated meter never answers a measurement read.
NO_ANSWER = ["--sim-fault", "timeout", "--sim-fault-at", "1", "--sim-fault-rounds", "1000"]


class ProbeTests(unittest.TestCase):
    """The probe on its own: simulated meter, command line, unreachable meters."""

    def setUp(self):
        if not PROBE or not os.access(PROBE, os.X_OK):
            self.skipTest("QRM710_PROBE does not name the built probe")

    def run_probe(self, *args):
        proc = Proc([PROBE] + list(args), "probe")
        self.addCleanup(proc.stop)
        return proc.finish(), proc

    def test_simulated_meter_changes_and_counts_up(self):
        code, proc = self.run_probe("--rounds", "6", "--interval", "0", "--json")
        self.assertEqual(code, 0, proc.transcript())
        got = snapshots(proc.lines)
        self.assertEqual(len(got), 6)
        for snapshot in got:
            self.assertEqual(set(snapshot), set(KEYS))
            for phase in "abc":
                key = KEY[f"phase_{phase}_voltage"]
                self.assertTrue(200 <= snapshot[key] <= 260, (key, snapshot[key]))
            self.assertEqual(snapshot[KEY["frequency"]], 50.0)
        active = KEY["phase_a_active_power"]
        self.assertGreater(len({s[active] for s in got}), 1, "readings change from round to round")
        for key in ENERGIES:
            series = [s[key] for s in got]
            self.assertEqual(series, sorted(series), key)
        forward = [s[KEY["forward_active_energy"]] for s in got]
        self.assertLess(forward[0], 6553.6)
        self.assertGreater(forward[-1], 6553.6, "the counter carries into its high register")

    def test_table_shows_every_measurement(self):
        code, proc = self.run_probe("--rounds", "1", "--interval", "0")
        self.assertEqual(code, 0, proc.transcript())
        text = "\n".join(proc.lines)
        for key in MEASUREMENTS:
            self.assertRegex(text, rf"\n  {re.escape(key)} +[-0-9.]+  {re.escape(MEANINGS[key])}\n")
        self.assertIn("Get_Value: 不支持变量 (fresh)", text)
        self.assertEqual(text.count("the register map attaches no units"), 1, "said once, not per value")

    def test_simulated_faults_fail_their_rounds_only(self):
        for fault, reason in (("timeout", "no answer"), ("exception", "exception 4"), ("drop", "")):
            with self.subTest(fault=fault):
                fault_args = ["--sim-fault", fault, "--sim-fault-at", "2", "--sim-fault-rounds", "2"]
                code, proc = self.run_probe("--rounds", "5", "--interval", "0", "--timeout", "1000", "--json", *fault_args)
                self.assertEqual(code, 0, proc.transcript())
                failed = failures(proc.lines)
                self.assertEqual([number for number, _ in failed], [2, 3], proc.transcript())
                self.assertTrue(all(reason in why for _, why in failed), failed)
                self.assertEqual(len(round_lines(proc.errors, "failed")), 2, proc.transcript())
                self.assertEqual(len(snapshots(proc.lines)), 3)
                self.assertEqual(proc.errors.count("SPModbus get error"), 2)

    def test_simulated_meter_takes_writes(self):
        writes = ["--write", "5505=240", "--write-run", "5069=0,1000", "--write", "100=1"]
        code, proc = self.run_probe(*writes, "--rounds", "2", "--interval", "0", "--json")
        self.assertEqual(code, 7, proc.transcript())  # the last write is outside the meter's registers
        statuses = [re.search(r"status (-?\d+)", line).group(1) for line in proc.errors if line.startswith("write")]
        self.assertEqual(statuses, ["1", "1", "-1"])
        for snapshot in snapshots(proc.lines):
            self.assertEqual(snapshot[KEY["phase_a_voltage"]], 240.0)
            self.assertEqual(snapshot[KEY["forward_active_energy"]], 100.0)

    def test_a_refused_write_leaves_the_readings_simulated(self):
        # 5530 to 5600: the last register is outside the meter's window, so the
        # meter refuses the whole write and its readings go on as without it.
        run = ["--rounds", "4", "--interval", "0", "--json"]
        code, plain = self.run_probe(*run)
        self.assertEqual(code, 0, plain.transcript())
        code, refused = self.run_probe("--write-run", "5530=" + ",".join(["1"] * 71), *run)
        self.assertEqual(code, 7, refused.transcript())
        self.assertTrue(any("status -1," in line for line in refused.errors), refused.transcript())

        def bodies(proc):
            return [{k: v for k, v in s.items() if k != UPDATE_TIME} for s in snapshots(proc.lines)]

        self.assertEqual(len(bodies(plain)), 4, plain.transcript())
        self.assertEqual(bodies(refused), bodies(plain))

    def test_writes_alone_end_with_the_writes_verdict(self):
        # (write, exit code, status): 100 is outside the simulated meter's registers
        for write, expected, status in (("5505=240", 0, "1"), ("100=1", 7, "-1")):
            with self.subTest(write=write):
                code, proc = self.run_probe("--write", write, "--no-poll")
                self.assertEqual(code, expected, proc.transcript())
                statuses = [re.search(r"status (-?\d+)", line).group(1) for line in proc.lines if "write" in line]
                self.assertEqual(statuses, [status], proc.transcript())
                self.assertEqual(summary(proc.lines), "rounds: 0 completed, 0 failed")

    def test_unreachable_meters_and_bad_arguments(self):
        closed = quiet_port()
        cases = [
            (["--tcp", f"127.0.0.1:{closed}", "--rounds", "1"], 5, "cannot connect"),
            (["--rtu", "/nonexistent/tty", "--rounds", "1"], 5, "cannot open /nonexistent/tty: no such device"),
            (["--rts", "sideways"], 2, "--rts: expected up or down, got 'sideways'"),
            (["--rts", "up"], 2, "--extra-gap and --rts apply to --rtu only"),
            (["--retries", "11"], 2, "out of range"),
            (["--baud", "fast"], 2, "--baud"),
            (["--rtu", "/dev/null", "--baud", "12345"], 2, "12345 baud is not a speed"),
            (["--rtu", "/dev/null", "--baud", "250000"], 2, "250000 baud is not a speed"),
            (["--rtu", "/dev/null", "--baud", "0"], 2, "out of range"),
            (["--parity", "X"], 2, "--parity"),
            (["--tcp", "127.0.0.1:"], 2, "--tcp: expected HOST[:PORT], got '127.0.0.1:'"),
            (["--tcp", ":502"], 2, "--tcp: expected HOST[:PORT]"),
            (["--tcp", "[::1"], 2, "--tcp: expected HOST[:PORT]"),
            (["--tcp", "::1"], 2, "--tcp: an IPv6 address goes in brackets: [::1] or [ADDRESS]:PORT"),
            (["--tcp", "127.0.0.1:0"], 2, "out of range"),
            (["--rtu-tcp", "127.0.0.1:65536"], 2, "out of range"),
            (["--rtu-tcp", ""], 2, "--rtu-tcp: expected HOST[:PORT]"),
            (["--rtu-tcp", "127.0.0.1", "--tcp", "127.0.0.1"], 2, "--tcp, --rtu and --rtu-tcp exclude each other"),
            (["--rtu-tcp", "127.0.0.1", "--rtu", "/dev/ttyUSB0"], 2, "exclude each other"),
            (["--rtu-tcp", "127.0.0.1", "--slave", "0"], 2, "0 is the broadcast address"),
            (["--rtu-tcp", "127.0.0.1", "--slave", "248"], 2, "RTU addresses are 1..247"),
            (["--rtu-tcp", "127.0.0.1", "--baud", "19200"], 2, "the device server sets the line's speed and framing"),
            (["--rtu-tcp", "127.0.0.1", "--sim-fault", "timeout"], 2, "--sim options apply to the simulated meter only"),
            (["--write", "5505"], 2, "ADDR=VALUE"),
            (["--write", "5505=70000"], 2, "out of range"),
            (["--rounds"], 2, "needs a value"),
            (["--no-such-option"], 2, "unknown option '--no-such-option' (see --help)"),
            (["--slaves", "1"], 2, "unknown option '--slaves'; did you mean --slave?"),
            (["--timout", "5"], 2, "did you mean --timeout?"),
            (["--sc"], 2, "'--sc' is the start of several options: --scan, --scan-lines, --scan-first, --scan-timeout"),
            (["--json=1"], 2, "--json: takes no value"),
            (["--tcp", "127.0.0.1:1502", "--rtu", "/dev/ttyUSB0"], 2, "exclude"),
            (["--no-poll"], 2, "--no-poll needs a --write"),
            (["--write", "5505=1", "--no-poll", "--rounds", "2"], 2, "exclude"),
            (["--settings", "/nonexistent.json", "--rounds", "1"], 4, "settings"),
            (["--plugin", "/nonexistent/qrm710.so", "--rounds", "1"], 3, "plug-in"),
            (["--settings", ""], 2, "--settings: needs a file name"),
            (["--plugin", "", "--rounds", "1"], 2, "--plugin: needs a file name"),
            (["--rounds", " 1"], 2, "not a number"),
            (["--rounds", "+1"], 2, "not a number"),
            (["--rounds", "1 "], 2, "not a number"),
            (["--interval", "0x"], 2, "not a number"),
            (["--rounds", "-0x1"], 2, "out of range"),
            (["--device-id", "99999999999999999999"], 2, "out of range"),
            (["--write", "5505=1,"], 2, "an empty value"),
            (["--write-run", "5505=1,,2"], 2, "an empty value"),
            (["--write-run", "5505=,1"], 2, "an empty value"),
            (["--write", "5505="], 2, "no value"),
            # Failures after polling are one line too, after the report on stdout.
            (["--rounds", "2", "--interval", "0", "--timeout", "100", *NO_ANSWER], 6, "no round completed"),
            (["--write", "100=1", "--interval", "0"], 7, "1 of 1 writes not confirmed"),
        ]
        for args, expected, words in cases:
            with self.subTest(args=args):
                code, proc = self.run_probe(*args)
                self.assertEqual(code, expected, proc.transcript())
                self.assertEqual(len(proc.errors), 1, proc.transcript())
                self.assertIn(words, proc.errors[0])
                self.assertTrue(proc.errors[0].startswith("qrm710-probe: "))

    def test_without_a_port_the_modbus_tcp_port(self):
        # Whether or not something listens on 127.0.0.1:502 here, the probe
        # goes there: it names the address it connected to, or could not.
        for option, kind in (("--tcp", "tcp"), ("--rtu-tcp", "rtu-tcp")):
            with self.subTest(option=option):
                proc = Proc([PROBE, option, "127.0.0.1", "--rounds", "1", "--timeout", "200"], "probe")
                self.addCleanup(proc.stop)
                code = proc.finish()
                said = proc.lines + proc.errors
                named = any(line.startswith(f"meter: {kind} 127.0.0.1:502 ") for line in said) or any(
                    line.startswith("qrm710-probe: cannot connect to 127.0.0.1:502: ") for line in said
                )
                self.assertTrue(named, proc.transcript())
                self.assertNotEqual(code, 2, proc.transcript())

    def test_debug_traces_the_frames_on_standard_error(self):
        code, proc = self.run_probe("--rounds", "1", "--interval", "0", "--json", "--debug")
        self.assertEqual(code, 0, proc.transcript())
        trace = re.compile(r"^\d\d:\d\d:\d\d\.\d{6} (open|tx|rx)\b")
        self.assertFalse(any(trace.match(line) for line in proc.lines), "the trace went to standard output")
        kinds = [trace.match(line).group(1) for line in proc.errors if trace.match(line)]
        self.assertEqual(kinds, ["open", "tx", "rx", "tx", "rx"], proc.transcript())
        tx = [line for line in proc.errors if " tx " in line]
        self.assertRegex(tx[0], r" tx unit 1: 00 01 00 00 00 06 01 03 15 81 00 40$")
        self.assertRegex(tx[1], r" tx unit 1: 00 02 00 00 00 06 01 03 13 CD 00 08$")

    def test_a_connection_that_never_completes_times_out(self):
        # A listener whose queue is full drops the SYN: connect neither
        # succeeds nor fails until the probe's timeout. The queue holds one
        # connection, complete once create_connection returns.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        queued = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(queued.close)
        code, proc = self.run_probe("--tcp", f"127.0.0.1:{port}", "--timeout", "1", "--rounds", "1")
        self.assertEqual(code, 5, proc.transcript())
        self.assertEqual(proc.errors, [f"qrm710-probe: cannot connect to 127.0.0.1:{port}: connection timed out"])

    def test_settings_file_and_help(self):
        cases = [
            ('{"appSetting": {"b_mode": 0}}', 0, None),
            ('{"appSetting": {"b_mode": "2"}, "other": [1]}', 0, None),
            ("[1, 2]", 4, "does not hold a JSON object"),
            ('{"appSetting": {"b_mode": [1]}}', 4, "InitSetting threw"),
            ('{"appSetting": ', 4, "is not JSON"),
            ("{} garbage", 4, "is not JSON"),
            ("{}\n{}", 4, "is not JSON"),
            ("{}\0garbage", 4, "a NUL byte at offset 2"),
            ("[" * 5000 + "]" * 5000, 4, "nested too deep"),
            ('{"a":' * 1200 + "1" + "}" * 1200, 4, "nested too deep"),
            ("{} // a comment after the object is still JSON\n", 0, None),
            ("", 4, "is not JSON"),
        ]
        for text, expected, words in cases:
            with self.subTest(settings=text):
                settings = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
                self.addCleanup(os.unlink, settings.name)
                settings.write(text)
                settings.close()
                code, proc = self.run_probe("--settings", settings.name, "--rounds", "1", "--interval", "0", "--json")
                self.assertEqual(code, expected, proc.transcript())
                if words is None:
                    self.assertEqual(len(snapshots(proc.lines)), 1)
                else:
                    self.assertEqual(len(proc.errors), 1, proc.transcript())
                    self.assertIn(words, proc.errors[0])
        code, proc = self.run_probe("--version")
        self.assertEqual(code, 0, proc.transcript())
        self.assertRegex("\n".join(proc.lines), r"^qrm710-probe \d+\.\d+\.\d+$")
        code, proc = self.run_probe("--help")
        self.assertEqual(code, 0)
        text = "\n".join(proc.lines)
        for option in ("--tcp", "--rtu", "--baud", "--parity", "--slave", "--sim-fault", "--version", "Exit codes"):
            self.assertIn(option, text)

    def test_settings_that_are_not_files_are_refused_in_bounded_time(self):
        fifo = os.path.join(tempfile.mkdtemp(prefix="qrm710-e2e-"), "settings.fifo")
        self.addCleanup(os.rmdir, os.path.dirname(fifo))
        os.mkfifo(fifo)
        self.addCleanup(os.unlink, fifo)
        big = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        self.addCleanup(os.unlink, big.name)
        big.write("{" + " " * (1 << 20) + "}")
        big.close()

        def writer(text, hold):
            """Writes the FIFO from a thread: the text, then keeps it open for
            hold s or, with hold None, until the probe has finished. Returns
            (the thread, the end of its hold, a reader of the FIFO's own):
            with that reader the writer's open returns at once, so that the
            FIFO has its writer before the probe opens it, however slowly the
            thread runs."""
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            opened = threading.Event()
            done = threading.Event()

            def run():
                with open(fifo, "w", encoding="utf-8") as out:
                    opened.set()
                    out.write(text)
                    out.flush()
                    done.wait(DEADLINE if hold is None else hold)

            thread = threading.Thread(target=run, daemon=True)
            thread.start()
            self.assertTrue(opened.wait(DEADLINE), "the FIFO's writer did not open it")
            return thread, done, reader

        cases = [
            # (settings path, FIFO writer: (text, seconds held open) or None, exit code, words)
            ("/dev/zero", None, 4, "is not a regular file"),
            ("/dev/urandom", None, 4, "is not a regular file"),
            ("/", None, 4, "is not a regular file"),
            (fifo, None, 4, "a FIFO nobody writes"),
            (fifo, ("{", None), 4, "no end of the text within 2 s"),
            (fifo, ('{"appSetting": {"b_mode": 1}}', 0.3), 0, None),  # a pipe that ends is read
            (big.name, None, 4, "larger than 1 MiB"),
        ]
        for path, feed, expected, words in cases:
            with self.subTest(path=path, feed=feed):
                fed = writer(*feed) if feed else None
                code, proc = self.run_probe("--settings", path, "--rounds", "1", "--interval", "0", "--json")
                if fed:
                    thread, done, reader = fed
                    done.set()
                    thread.join(DEADLINE)
                    os.close(reader)
                self.assertEqual(code, expected, proc.transcript())
                if words is None:
                    self.assertEqual(len(snapshots(proc.lines)), 1, proc.transcript())
                else:
                    self.assertEqual(len(proc.errors), 1, proc.transcript())
                    self.assertIn(words, proc.errors[0])

    def test_a_stop_ends_the_wait_for_the_next_round_and_says_what_was_done(self):
        # (signal, probe options, exit code, the line that says so)
        cases = [
            (signal.SIGINT, ["--rounds", "0"], 0, "waiting for round 2; 1 round done"),
            (signal.SIGTERM, ["--rounds", "5"], 0, "waiting for round 2; 1 of 5 rounds done"),
            # Nothing completed before the stop: the exit code says so.
            (signal.SIGTERM, ["--rounds", "0", "--timeout", "100", *NO_ANSWER], 6, "waiting for round 2; 1 round done"),
        ]
        for number, args, expected, words in cases:
            with self.subTest(signal=number.name, args=args):
                # A minute between rounds: only the stop can end it soon.
                proc = Proc([PROBE, "--interval", "60000", "--json", *args], "probe")
                self.addCleanup(proc.stop)
                proc.wait_for(lambda lines: len(rounds(lines)) >= 1, "the first round")
                sent = time.monotonic()
                proc.signal(number)
                code = proc.finish(timeout=10)
                print(f"\n[figure] {number.name} to exit, waiting for the next round: "
                      f"{(time.monotonic() - sent) * 1000:.0f} ms", file=sys.stderr)
                self.assertEqual(code, expected, proc.transcript())
                said = f"qrm710-probe: interrupted by {number.name} {words}"
                self.assertIn(said, proc.errors, proc.transcript())
                # Then the summary, then the error line if any.
                after = proc.errors[proc.errors.index(said) + 1 :]
                self.assertTrue(after and untimed(after)[0].startswith("rounds: "), proc.transcript())
                self.assertTrue(any(line.startswith("latency: ") for line in after), proc.transcript())
                self.assertEqual(after[-1].startswith("qrm710-probe: no round completed"), expected == 6, after)

    def test_a_stop_ends_a_scan_with_what_it_found(self):
        # Five seconds a try where nothing answers. (probe options, what to
        # wait for, exit code, how the scan ended)
        cases = [
            (["--slave", "1-255"], lambda p: p.wait_for(lambda lines: any("--slave 1 " in x for x in lines), "unit 1"),
             0, r"1 found$"),
            (["--sim-unit", "9", "--slave", "1-8"],
             lambda p: p.wait_for(lambda lines: any(x.startswith("scan: ") for x in lines), "progress", errors=True),
             6, r"0 found$"),
        ]
        for args, started, expected, found in cases:
            with self.subTest(args=args):
                proc = Proc([PROBE, "--scan", "--scan-timeout", "5000", *args], "probe")
                self.addCleanup(proc.stop)
                started(proc)
                proc.signal(signal.SIGINT)
                self.assertEqual(proc.finish(), expected, proc.transcript())
                (said,) = [x for x in proc.errors if "interrupted" in x]
                self.assertRegex(said, r"^qrm710-probe: interrupted by SIGINT: the scan stopped after \d+ of \d+ tries, " + found)
                self.assertTrue(any(x.startswith("# scan: ") for x in proc.lines), proc.transcript())
                if expected == 6:
                    self.assertRegex(proc.errors[-1], r"^qrm710-probe: no meter answered \(\d+ of 8 tried\)$")

    def test_a_json_reader_that_goes_away_ends_the_run(self):
        # As `qrm710-probe --json | head -1` does: the probe stops as at a
        # signal, with its report.
        child = subprocess.Popen([PROBE, "--json", "--interval", "10"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def end():
            if child.poll() is None:
                child.kill()
                child.wait(5)
            child.stderr.close()

        self.addCleanup(end)
        self.assertEqual(json.loads(child.stdout.readline())["status"], "completed")
        child.stdout.close()
        self.assertEqual(child.wait(DEADLINE), 0)
        errors = child.stderr.read().decode("utf-8").splitlines()
        self.assertTrue(any(re.match(r"^qrm710-probe: stopped \(standard output closed\) waiting for round \d+; \d+ rounds? done$", x)
                            for x in errors), errors)
        self.assertTrue(errors[-1].startswith("latency: "), errors)

    def test_after_a_failed_round_the_value_query_says_how_old_the_last_good_round_is(self):
        timeout = ["--rounds", "3", "--interval", "0", "--timeout", "500", "--sim-fault", "timeout"]
        code, proc = self.run_probe(*timeout)
        self.assertEqual(code, 0, proc.transcript())
        (failed,) = round_lines(proc.lines, "failed")
        age = re.search(r"Get_Value: 不支持变量 \(last good round ([0-9.]+) s ago\)$", failed)
        self.assertIsNotNone(age, failed)
        # Round 2 began after round 1 completed and failed a whole timeout
        # later, by the probe's own clock: a lower bound that a slow machine
        # only makes longer. (Rounds start an interval apart, so the interval
        # is no part of it.)
        self.assertGreaterEqual(float(age.group(1)), 0.5, failed)
        for line in round_lines(proc.lines, "completed"):
            self.assertTrue(line.endswith("Get_Value: 不支持变量 (fresh)"), line)

if __name__ == "__main__":
    unittest.main(verbosity=2)
