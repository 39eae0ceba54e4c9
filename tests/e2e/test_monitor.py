#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The monitor end to end: a line of its own (line_relay.py: a master's end,
a meter's end and a listening end on pseudo-terminals, the listener hearing
both directions at the line's character time), the pymodbus meter on it,
the probe polling it as the master, and the monitor on the listening end.
The monitor must show what the poller shows, through the driver, and never
write a byte to its end. What is judged is what was shown, never how long
it took; every wait is bounded and every process is ended by its pid."""
import csv
import json
import os
import signal
import subprocess
import tempfile
import unittest

from harness import (
    MEASURE,
    PROBE,
    PYTHON,
    TIME_FORMAT,
    UPDATE_TIME,
    Proc,
    expected_snapshot,
    refusing_speed,
    register_set,
)

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "line_relay.py")
PEER = os.path.join(HERE, "peer.py")
TSHARK = "/usr/bin/tshark"
RTU_SETTING = 'uat:user_dlts:"User 0 (DLT=147)","mbrtu","0","","0",""'
UNIT = 7
WAIT = 60.0  # generous: the machine may be loaded

EXCHANGE_KEYS = {"time", "kind", "unit", "function", "address", "count", "status", "latency_ms", "paused"}


def objects(lines):
    return [json.loads(line) for line in lines if line.startswith("{")]


def exchanges(lines):
    return [o for o in objects(lines) if o.get("kind") == "exchange"]


def driver_rounds(lines, status="completed"):
    return [o for o in objects(lines) if "kind" not in o and o.get("status") == status]


def without_time(snapshot):
    return {k: v for k, v in snapshot.items() if k != UPDATE_TIME}


class Line:
    """The relay and its three ends, ended at the test's cleanup."""

    def __init__(self, test, *args):
        self.dir = tempfile.TemporaryDirectory(prefix="qrm710-line-")
        test.addCleanup(self.dir.cleanup)
        self.relay = Proc([PYTHON, RELAY, self.dir.name, *args], "relay")
        test.addCleanup(self.relay.stop)
        self.relay.wait_for(lambda lines: "READY" in lines, "the line's ends")
        self.master, self.meter, self.listen = (os.path.join(self.dir.name, n) for n in ("master", "meter", "listen"))

    def written_by_listener(self):
        """Ends the relay: what the listening end wrote to the line."""
        self.relay.signal(signal.SIGTERM)
        self.relay.wait_for(lambda lines: any(x.startswith("LISTENER WROTE") for x in lines), "the relay's count")
        (line,) = [x for x in self.relay.lines if x.startswith("LISTENER WROTE")]
        return int(line.split()[-1])


class MonitorTests(unittest.TestCase):
    def setUp(self):
        if not PROBE or not os.access(PROBE, os.X_OK):
            self.skipTest("QRM710_PROBE does not name the built probe")
        self.work = tempfile.TemporaryDirectory(prefix="qrm710-e2e-")
        self.addCleanup(self.work.cleanup)

    def path(self, name):
        return os.path.join(self.work.name, name)

    def start(self, argv, name, env=None):
        proc = Proc(argv, name, env)
        self.addCleanup(proc.stop)
        return proc

    def meter(self, line, *args):
        measure, energy = register_set(25)
        values = self.path("values.json")
        with open(values, "w", encoding="utf-8") as out:
            json.dump({str(MEASURE): measure, "5069": energy}, out)
        peer = self.start([PYTHON, PEER, "--rtu", line.meter, "--unit", str(UNIT), "--values", values, *args], "peer")
        peer.wait_for(lambda lines: "READY" in lines, "the meter")
        return expected_snapshot(measure, energy)

    def poller(self, line, *args):
        return self.start(
            [PROBE, "--rtu", line.master, "--slave", str(UNIT), "--interval", "200", "--timeout", "500", "--json", *args],
            "poller",
        )

    def monitor(self, line, *args, env=None):
        return self.start([PROBE, "--monitor", line.listen, "--json", *args], "monitor", env)

    def test_the_monitor_shows_the_pollers_rounds_and_never_writes(self):
        line = Line(self)
        expected = self.meter(line)
        capture, log = self.path("line.pcap"), self.path("line.csv")
        # The poller first: without --baud the monitor finds the line's
        # settings from the traffic it hears.
        poller = self.poller(line)
        poller.wait_for(lambda lines: len(driver_rounds(lines)) >= 1, "the poller's round", WAIT)
        monitor = self.monitor(line, "--capture", capture, "--csv", log)
        monitor.wait_for(lambda lines: len(driver_rounds(lines)) >= 3, "three driver rounds", WAIT)
        monitor.signal(signal.SIGINT)
        self.assertEqual(monitor.finish(WAIT), 0, monitor.transcript())
        poller.stop()
        self.assertEqual(line.written_by_listener(), 0, "the monitor wrote to the line")

        polled = driver_rounds(poller.lines)[0]["snapshot"]
        for heard in driver_rounds(monitor.lines):
            self.assertEqual(heard["meter"], UNIT)
            self.assertEqual(without_time(heard["snapshot"]), without_time(polled), "the poller's 801 snapshot")
            self.assertEqual(without_time(heard["snapshot"]), expected, "what the registers decode to")
            self.assertTrue(TIME_FORMAT.match(heard["time"]), heard)
        seen = exchanges(monitor.lines)
        self.assertTrue(seen)
        for e in seen:
            self.assertTrue(EXCHANGE_KEYS <= set(e), e)
            self.assertTrue(TIME_FORMAT.match(e["time"]), e)
        answered = [e for e in seen if e["status"] == "answered"]
        self.assertEqual({(e["unit"], e["function"], e["address"], e["count"]) for e in answered},
                         {(UNIT, 3, 5505, 64), (UNIT, 3, 5069, 8)})
        self.assertTrue(all(isinstance(e["latency_ms"], (int, float)) for e in answered))
        errors = "\n".join(monitor.errors)
        self.assertIn("interrupted by SIGINT", errors)
        # A round the relay's own timing broke on a loaded machine may fail;
        # every round shown completed must be the meter's.
        self.assertRegex(errors, r"slave 7: driver rounds \d+ completed, \d+ failed")
        self.assertIn("read-only: nothing is ever sent", errors)
        self.assertRegex(errors, r"line settings: 9600 8N1 \(9600 8N1: \d+ frames heard, \d+ CRCs good")

        with open(log, newline="", encoding="utf-8") as source:
            rows = list(csv.DictReader(source))
        self.assertEqual(len(rows), len(seen), "a row an exchange")
        self.assertEqual({r["status"] for r in rows}, {e["status"] for e in seen})

        # The capture plays back: the replaying meter answers the driver.
        replay = self.start([PROBE, "--sim-replay", capture, "--rounds", "1", "--json"], "replay")
        self.assertEqual(replay.finish(WAIT), 0, replay.transcript())
        self.assertEqual(without_time(driver_rounds(replay.lines)[0]["snapshot"]), expected)
        if os.access(TSHARK, os.X_OK):
            decoded = subprocess.run([TSHARK, "-n", "-r", capture, "-o", RTU_SETTING, "-Y", "mbrtu"],
                                     capture_output=True, text=True, timeout=WAIT, check=True)
            self.assertIn("Query", decoded.stdout)
            self.assertIn("Response", decoded.stdout)

    def test_exceptions_and_silent_units_fail_the_driver_round_as_on_the_gateway(self):
        line = Line(self)
        self.meter(line, "--refuse-energy", "2")
        monitor = self.monitor(line, "--baud", "9600", "--timeout", "400")
        monitor.wait_for(lambda lines: any("listening on" in x for x in lines), "the monitor to listen", WAIT, errors=True)
        poller = self.start(
            [PROBE, "--rtu", line.master, "--slave", f"{UNIT},9", "--interval", "200", "--timeout", "300", "--json"],
            "poller",
        )
        monitor.wait_for(lambda lines: len(driver_rounds(lines)) >= 1, "a completed round after the refusals", WAIT)
        monitor.signal(signal.SIGINT)
        self.assertEqual(monitor.finish(WAIT), 0, monitor.transcript())
        poller.stop()
        self.assertEqual(line.written_by_listener(), 0)
        seen = exchanges(monitor.lines)
        refused = [e for e in seen if e["status"] == "exception"]
        self.assertEqual(len(refused), 2, seen)
        self.assertTrue(all(e["exception"] == 2 and e["address"] == 5069 and e["unit"] == UNIT for e in refused))
        self.assertTrue(any(e["status"] == "no_answer" and e["unit"] == 9 for e in seen), seen)
        # Each refusal after the unit's first good block fails a driver
        # round; one before it finds no device yet (the driver never started
        # a round from this traffic).
        in_round = 0
        started = False
        for o in objects(monitor.lines):
            if o.get("kind") == "exchange" and o["unit"] == UNIT:
                started = started or (o["address"] == MEASURE and o["status"] == "answered")
                in_round += started and o["status"] == "exception"
        failed = driver_rounds(monitor.lines, "failed")
        self.assertGreaterEqual(in_round, 1, monitor.transcript())
        self.assertEqual(len([f for f in failed if "exception 2" in f["reason"]]), in_round, monitor.transcript())
        self.assertFalse([o for o in driver_rounds(monitor.lines) if o["meter"] == 9], "slave 9 never carried a round")

    def test_bytes_in_bursts_are_cut_by_length_and_the_adapters_setting_named(self):
        # A USB adapter's 16 ms latency timer: the listener gets the line in
        # bursts, requests and answers run together.
        line = Line(self, "--listener-burst-ms", "16")
        expected = self.meter(line)
        monitor = self.monitor(line, "--baud", "9600")
        monitor.wait_for(lambda lines: any("listening on" in x for x in lines), "the monitor to listen", WAIT, errors=True)
        poller = self.poller(line)
        monitor.wait_for(lambda lines: len(driver_rounds(lines)) >= 3, "three driver rounds", WAIT)
        monitor.signal(signal.SIGINT)
        self.assertEqual(monitor.finish(WAIT), 0, monitor.transcript())
        poller.stop()
        self.assertEqual(line.written_by_listener(), 0)
        for heard in driver_rounds(monitor.lines):
            self.assertEqual(without_time(heard["snapshot"]), expected)
        notes = [x for x in monitor.errors if "bytes arrive in bursts" in x]
        self.assertEqual(len(notes), 1, "said once")
        self.assertIn("/sys/bus/usb-serial/devices/", notes[0])
        self.assertIn("/latency_timer", notes[0])

    def test_writes_are_shown_decoded_with_the_echos_verdict(self):
        line = Line(self)
        self.meter(line)
        monitor = self.monitor(line, "--baud", "9600")
        monitor.wait_for(lambda lines: any("listening on" in x for x in lines), "the monitor to listen", WAIT, errors=True)
        writer = self.start(
            [PROBE, "--rtu", line.master, "--slave", str(UNIT), "--write", "5520=3", "--write-run", "5521=1,65535",
             "--no-poll"],
            "writer",
        )
        self.assertEqual(writer.finish(WAIT), 0, writer.transcript())
        monitor.wait_for(lambda lines: {6, 16} <= {e["function"] for e in exchanges(lines)}, "both writes", WAIT)
        monitor.signal(signal.SIGINT)
        self.assertEqual(monitor.finish(WAIT), 0, monitor.transcript())
        self.assertEqual(line.written_by_listener(), 0)
        (single,) = [e for e in exchanges(monitor.lines) if e["function"] == 6]
        (run,) = [e for e in exchanges(monitor.lines) if e["function"] == 16 and e["address"] is not None]
        self.assertEqual((single["function"], single["address"], single["count"], single["status"]), (6, 5520, 3, "answered"))
        self.assertEqual((run["function"], run["address"], run["count"], run["status"]), (16, 5521, 2, "answered"))
        self.assertEqual(run["written"], [1, 65535])
        errors = "\n".join(monitor.errors)
        self.assertIn("write single register, address 5520, value 3: answered, the echo repeats the request", errors)
        self.assertIn("write multiple registers, address 5521, count 2 = 1, 65535: answered, the answer names its run",
                      errors)
        self.assertFalse(driver_rounds(monitor.lines), "writes are no driver round")

    def test_bad_input_gets_its_message_and_exit_code(self):
        line = Line(self)
        taken = self.path("taken.pcap")
        with open(taken, "wb") as out:
            out.write(b"evidence of yesterday")
        cases = [
            (["--monitor", "/dev/null"], {}, 5, "not a serial device"),
            (["--monitor", self.path("nothing-here")], {}, 5, "no such device"),
            (["--monitor", line.listen, "--baud", "19200"], refusing_speed(19200), 5, "unsupported line speed 19200"),
            (["--monitor", line.listen, "--capture", taken], {}, 11, taken),
            (["--monitor", line.listen, "--tcp", "127.0.0.1:502"], {}, 2, "--monitor"),
            (["--monitor", line.listen, "--parity", "E"], {}, 2, "--baud"),
            (["--frame-gap", "2"], {}, 2, "--frame-gap goes with --monitor"),
        ]
        for args, env, code, message in cases:
            with self.subTest(args=args):
                proc = self.start([PROBE, *args], "monitor", env)
                self.assertEqual(proc.finish(WAIT), code, proc.transcript())
                self.assertIn(message, "\n".join(proc.errors))
        with open(taken, "rb") as source:
            self.assertEqual(source.read(), b"evidence of yesterday", "nothing lost")
        self.assertEqual(line.written_by_listener(), 0)

    def test_a_line_of_garbage_or_silence_says_what_to_check(self):
        line = Line(self)
        monitor = self.monitor(line, "--baud", "9600")
        monitor.wait_for(lambda lines: any("listening on" in x for x in lines), "the monitor to listen", WAIT, errors=True)
        with open(line.master, "wb", buffering=0) as master:
            master.write(bytes([0xFF, 0x00, 0xFE]) * 40)
        monitor.wait_for(lambda lines: any(x.startswith("{") for x in lines), "the garbage reported", WAIT)
        monitor.signal(signal.SIGINT)
        self.assertEqual(monitor.finish(WAIT), 12, monitor.transcript())
        errors = "\n".join(monitor.errors)
        self.assertIn("none in a frame that passed its CRC", errors)
        self.assertTrue(all(e["status"] == "crc_error" for e in exchanges(monitor.lines)))

        # Nothing at all: the line search says so, and what to check.
        quiet = Line(self)
        silent = self.monitor(quiet)
        self.assertEqual(silent.finish(WAIT * 2), 12, silent.transcript())
        self.assertIn("no byte heard at any setting", "\n".join(silent.errors))
        self.assertEqual(line.written_by_listener(), 0)
        self.assertEqual(quiet.written_by_listener(), 0)


if __name__ == "__main__":
    unittest.main()
