#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""End-to-end: the probe's link against a meter that misbehaves (bad_meter.py)
over Modbus TCP on 127.0.0.1, RTU through a socat pty pair, and RTU frames over
TCP on 127.0.0.1 (a serial device server's transparent mode): late answers,
answers dripped byte by byte, answered under another unit or transaction id,
with a wrong protocol id or length, with garbage before or after, twice,
noise, exceptions, a gateway with no device at a unit, a web server on the
port, a hang-up, a pty pair restarted; line speeds the port cannot take; what
each failure line says and the cause the statistics count it under; retries,
RTS, and the line's wait kept out of a meter's round time.

Judged by what the probe prints and its exit code, never by how long a real
pty, socket or process took: the times the link keeps (t3.5, its deadline,
the waits for quiet) are asserted in the link's tests, in virtual time, and
the timeouts here are ones a loaded machine does not run out of. The meter fills every
register of a read with the number of the request it answers, and logs what
it did with each request, so every published round is checked to be made of
exactly its own two requests' answers, both answered fairly and in time, in
order and newer than the round before: never another round's, never late.
"""
import json
import os
import re
import signal
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BAD_METER, DEADLINE, REGISTERS, failures, rounds, start_tcp_bad_meter  # noqa: E402
from test_probe import PROBE, PYTHON, SOCAT, Proc, quiet_port, round_lines  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs"))
from failure_table import documented  # noqa: E402

FAIR = ("ok", "garbage", "twice")  # answers that may be published (garbage: after the answer)
# The probe's timeout where the meter answers fairly: long enough that a Python
# meter on a loaded machine never runs out of it. A late answer comes LATE_MS
# after the request, past the timeout but within the next request's.
TIMEOUT = "1000"
LATE_MS = 1300


def request_number(snapshot):
    """(measurement request, energy request) whose answers a snapshot shows;
    None for a block whose registers do not all hold one number."""
    words = []
    raw = []
    for row in REGISTERS:
        count = round(snapshot[row.key] * row.divisor)
        if row.raw == "u16":
            words.append(count)
        else:
            pair = count & 0xFFFFFFFF
            raw += [pair >> 16, pair & 0xFFFF]
    measure = words[0] if len(set(words)) == 1 else None
    energy = raw[0] if len(set(raw)) == 1 else None
    return measure, energy


def summary_line(lines):
    (line,) = [x for x in lines if x.startswith("requests: ")]
    return line


def published_rounds(lines):
    """(round number, snapshot) of every completed round, as printed."""
    return [(obj["round"], obj["snapshot"]) for obj in rounds(lines) if obj["status"] == "completed"]


class Faults:
    """The cases both framings run; a transport says how to reach the meter."""

    def setUp(self):
        if not PROBE or not os.access(PROBE, os.X_OK):
            self.skipTest("QRM710_PROBE does not name the built probe")
        self.work = tempfile.TemporaryDirectory(prefix="qrm710-faults-")
        self.addCleanup(self.work.cleanup)
        self.log = os.path.join(self.work.name, "meter.log")
        self.setup_line()

    def meter_log(self):
        if not os.path.exists(self.log):
            return {}
        with open(self.log, encoding="utf-8") as source:
            return {e["serial"]: e for e in map(json.loads, source)}

    def probe(self, *args):
        return self.probe_raw("--json", "--interval", "0", *args)

    def probe_raw(self, *args):
        proc = Proc([PROBE] + self.probe_link() + list(args), "probe")
        self.addCleanup(proc.stop)
        return proc

    def run_probe(self, *args):
        proc = self.probe(*args)
        return proc.finish(), proc

    def logged(self, n):
        """The meter's log once it holds request n: the meter writes a
        request's line just after its answer, which the probe may have taken
        and exited on before the line is there."""
        deadline = time.monotonic() + DEADLINE
        log = self.meter_log()
        while n not in log and time.monotonic() < deadline:
            time.sleep(0.02)
            log = self.meter_log()
        return log

    def assert_in_step(self, proc):
        """Every published round holds its own two fair answers; returns them."""
        log = self.meter_log()
        rounds = []
        last = 0
        for number, snapshot in published_rounds(proc.lines):
            m, e = request_number(snapshot)
            context = f"round {number}: {snapshot}\n{proc.transcript()}"
            self.assertIsNotNone(m, "a measurement block mixed from several answers: " + context)
            self.assertIsNotNone(e, "an energy block mixed from several answers: " + context)
            self.assertEqual(e, m + 1, "measurement and energy of different rounds: " + context)
            for n, address in ((m, 5505), (e, 5069)):
                if n not in log:
                    log = self.logged(n)
                self.assertIn(n, log, context)
                self.assertEqual(log[n]["address"], address, context)
                self.assertIn(log[n]["action"].split(":")[0], FAIR, f"request {n} published: " + context)
            self.assertGreater(m, last, "a round shown again as fresh: " + context)
            last = m
            rounds.append((m, e))
        return rounds

    def test_one_late_answer_costs_its_own_round_only(self):
        # Request 3 (round 2's measurement) is answered after the timeout.
        self.start_meter("--plan", f"ok,ok,late:{LATE_MS}")
        code, proc = self.run_probe("--rounds", "6", "--timeout", TIMEOUT)
        self.assertEqual(code, 0, proc.transcript())
        self.assertEqual([line.split()[1] for line in round_lines(proc.errors, "failed")], ["2"], proc.transcript())
        self.assertEqual(len(self.assert_in_step(proc)), 5)

    def test_a_whole_late_answer_is_named_late_with_the_timeout_that_would_do(self):
        # Request 1 is answered 1200 ms after it came, with a timeout of 1000:
        # judged by what the line says (the time it names, the timeout it
        # suggests from that time), not by how long the run took.
        self.start_meter("--plan", "late:1200")
        code, proc = self.run_probe("--rounds", "2", "--timeout", "1000")
        self.assertEqual(code, 0, proc.transcript())
        (failed,) = round_lines(proc.errors, "failed")
        found = re.search(r"read 64 at 5505: answer (\d+) ms after the request: try --timeout (\d+);", failed)
        self.assertIsNotNone(found, proc.transcript())
        seen, suggested = int(found.group(1)), int(found.group(2))
        self.assertGreaterEqual(seen, 1200, failed)
        self.assertEqual(suggested, -(-seen * 12 // 1000) * 100, failed)
        self.assertIn("errors 1 (late 1)", summary_line(proc.errors))
        self.assertTrue(documented(failed, "late"), "not in the manual's failure table: " + failed)
        self.assertEqual(len(self.assert_in_step(proc)), 1)

    def test_a_scan_reports_a_slow_unit_as_there(self):
        # Unit 4 answers 250 ms after each request; the scan's tries wait 100.
        self.start_meter("--units", "4", "--then", "late:250", "--others", "silent")
        scan = self.probe_raw("--scan", "--slave", "3-8", "--scan-timeout", "100")
        self.assertEqual(scan.finish(), 0, scan.transcript())
        found = [line for line in scan.lines if not line.startswith("#")]
        self.assertEqual(len(found), 1, scan.transcript())
        words = re.search(r"--slave 4  # answered late, (\d+) ms after the request: a slow meter; "
                          r"--scan-timeout (\d+) waits for it$", found[0])
        self.assertIsNotNone(words, scan.transcript())
        self.assertGreaterEqual(int(words.group(1)), 250, found[0])
        self.assertGreater(int(words.group(2)), 100, found[0])
        self.assertIn("1 found (1 answered late: --scan-timeout ", scan.lines[-1])

    def test_a_meter_that_always_answers_late_has_nothing_published(self):
        self.start_meter("--then", f"late:{LATE_MS}")
        code, proc = self.run_probe("--rounds", "4", "--timeout", TIMEOUT)
        self.assertEqual(code, 6, proc.transcript())
        self.assertEqual(published_rounds(proc.lines), [])
        self.assertEqual(len(round_lines(proc.errors, "failed")), 4)

    def test_a_late_energy_answer_is_not_mixed_into_the_next_round(self):
        self.start_meter("--plan", f"ok,late:{LATE_MS}")
        code, proc = self.run_probe("--rounds", "4", "--timeout", TIMEOUT)
        self.assertEqual(code, 0, proc.transcript())
        self.assertEqual([line.split()[1] for line in round_lines(proc.errors, "failed")], ["1"])
        self.assertEqual(len(self.assert_in_step(proc)), 3)

    def test_answers_from_another_unit_are_not_this_meters(self):
        self.start_meter("--plan", "ok,ok,unit:9,ok,ok,ok,unit:9")
        code, proc = self.run_probe("--rounds", "5", "--timeout", TIMEOUT)
        self.assertEqual(code, 0, proc.transcript())
        failed = round_lines(proc.errors, "failed")
        self.assertEqual([line.split()[1] for line in failed], ["2", "4"], proc.transcript())
        self.assertTrue(all("answer from unit 9, not 1" in line for line in failed), failed)
        self.assertEqual(len(self.assert_in_step(proc)), 3)

    def test_the_timeout_bounds_the_whole_answer(self):
        # A byte every 450 ms: 133 bytes would hold the round for a minute.
        # A timeout per byte would publish both rounds, a minute each, past the
        # run's deadline; how long each wait is exactly, the link's tests
        # assert in virtual time.
        self.start_meter("--then", "drip:450")
        code, proc = self.run_probe("--rounds", "2", "--timeout", "500")
        self.assertEqual(code, 6, proc.transcript())
        self.assertEqual(published_rounds(proc.lines), [])
        failed = round_lines(proc.errors, "failed")
        self.assertEqual([line.split()[1] for line in failed], ["1", "2"], proc.transcript())

    def test_garbage_after_a_write_echo_spoils_nothing_later(self):
        self.start_meter("--plan", "garbage:9")
        code, proc = self.run_probe("--write", "5505=7", "--rounds", "3", "--timeout", TIMEOUT)
        self.assertEqual(code, 0, proc.transcript())
        self.assertTrue(any("status 1, confirmed" in line for line in proc.errors), proc.transcript())
        self.assertEqual(len(self.assert_in_step(proc)), 3)
        self.assertIn("reconnects 1" if self.tcp else "reconnects 0", "\n".join(proc.errors))

    def test_garbage_before_an_answer_fails_that_round_only(self):
        self.start_meter("--plan", "ok,ok,prefix:5,ok,ok,ok,garbage:3")
        code, proc = self.run_probe("--rounds", "5", "--timeout", TIMEOUT)
        self.assertEqual(code, 0, proc.transcript())
        self.assertEqual([line.split()[1] for line in round_lines(proc.errors, "failed")], ["2"], proc.transcript())
        self.assertEqual(len(self.assert_in_step(proc)), 4)

    def test_an_answer_sent_twice_is_taken_once(self):
        self.start_meter("--plan", "twice,ok,ok,twice")
        code, proc = self.run_probe("--rounds", "4", "--timeout", TIMEOUT)
        self.assertEqual(code, 0, proc.transcript())
        self.assertEqual(len(self.assert_in_step(proc)), 4)

    def test_failure_lines_tell_the_causes_apart(self):
        # (request 1's fate, words of round 1's failure line, the cause counted)
        cases = [
            ("silent", f"read 64 at 5505: no answer within {TIMEOUT} ms: " + self.silent_hint, "silent"),
            ("noise:12",) + self.noise,
            ("unit:9", "answer from unit 9, not 1: another device answered", "mismatched"),
            ("exception:2", "the meter refused the read: exception 2, illegal data address", "exception"),
            ("exception:11",
             "the gateway reports no device at unit 1 (exception 11, gateway target device failed to respond)",
             "no device"),
        ]
        for action, words, cause in cases:
            with self.subTest(action=action):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                meter = self.start_meter("--plan", action)
                try:
                    code, proc = self.run_probe("--rounds", "2", "--timeout", TIMEOUT)
                    self.assertEqual(code, 0, proc.transcript())
                    (failed,) = round_lines(proc.errors, "failed")
                    self.assertTrue(failed.startswith("round 1 failed"), proc.transcript())
                    self.assertIn(words, failed)
                    self.assertIn(f"errors 1 ({cause} 1)", summary_line(proc.errors))
                    if cause != "not Modbus TCP":  # the manual's row quotes a web server's answer
                        self.assertTrue(documented(failed, cause), "not in the manual's failure table: " + failed)
                    self.assertEqual(len(self.assert_in_step(proc)), 1)
                finally:
                    meter.stop()  # once its log holds what it answered

    def test_a_write_the_meter_refuses_says_why(self):
        self.start_meter("--plan", "exception:2")
        code, proc = self.run_probe("--write", "5505=7", "--rounds", "1", "--timeout", TIMEOUT)
        self.assertEqual(code, 7, proc.transcript())
        (line,) = [x for x in proc.errors if x.startswith("write")]
        self.assertTrue(
            line.endswith("status -1, the meter refused the write: exception 2, illegal data address"), line
        )

    def test_retries_try_a_lost_request_again(self):
        self.start_meter("--plan", "silent,ok,ok,silent,silent")
        code, proc = self.run_probe("--rounds", "2", "--timeout", TIMEOUT, "--retries", "1")
        self.assertEqual(code, 0, proc.transcript())
        # Round 1: request 1 lost, request 2 (its retry) and 3 answered; round
        # 2: requests 4 and 5 lost (one retry only), the round fails.
        completed = round_lines(proc.errors, "completed")
        failed = round_lines(proc.errors, "failed")
        self.assertEqual([line.split()[1] for line in completed], ["1"], proc.transcript())
        self.assertEqual([line.split()[1] for line in failed], ["2"], proc.transcript())
        self.assertIn("errors 1 (silent 1), retries 2", summary_line(proc.errors))


class ConnectionFaults:
    """The cases of the transports over a TCP connection, which a peer can
    close."""

    def test_a_hang_up_costs_one_round_and_a_reconnection(self):
        self.start_meter("--plan", "ok,ok,hangup")
        code, proc = self.run_probe("--rounds", "4", "--timeout", TIMEOUT)
        self.assertEqual(code, 0, proc.transcript())
        failed = round_lines(proc.errors, "failed")
        self.assertEqual([line.split()[1] for line in failed], ["2"], proc.transcript())
        self.assertIn("the peer closed the connection", failed[0])
        self.assertEqual(len(self.assert_in_step(proc)), 3)
        self.assertIn("errors 1 (line down 1), reconnects 1", summary_line(proc.errors))


class TcpFaults(Faults, ConnectionFaults, unittest.TestCase):
    tcp = True
    silent_hint = "check the unit id and the gateway's settings; `--scan` finds meters"
    noise = ("the peer does not speak Modbus TCP", "not Modbus TCP")

    def setup_line(self):
        self.port = None

    def start_meter(self, *args):
        meter, self.port = start_tcp_bad_meter(self, "--log", self.log, *args)
        return meter

    def probe_link(self):
        return ["--tcp", f"127.0.0.1:{self.port}"]

    def test_answers_that_do_not_match_the_request_header(self):
        cases = [
            ("tid", "answer to transaction"),
            ("proto:1", "protocol id 1, not 0"),
            ("mbaplen:65535", "answer with length 65535"),
        ]
        for action, words in cases:
            with self.subTest(action=action):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                meter = self.start_meter("--plan", f"ok,ok,{action},ok,ok,ok,{action}")
                code, proc = self.run_probe("--rounds", "5", "--timeout", TIMEOUT)
                meter.stop()
                self.assertEqual(code, 0, proc.transcript())
                failed = round_lines(proc.errors, "failed")
                self.assertEqual([line.split()[1] for line in failed], ["2", "4"], proc.transcript())
                self.assertTrue(all(words in line for line in failed), failed)
                self.assertEqual(len(self.assert_in_step(proc)), 3)

    def test_a_write_echo_under_another_transaction_confirms_nothing(self):
        self.start_meter("--plan", "tid")
        code, proc = self.run_probe("--write", "5505=1", "--rounds", "1", "--timeout", TIMEOUT)
        self.assertEqual(code, 7, proc.transcript())
        (line,) = [x for x in proc.errors if x.startswith("write")]
        self.assertIn("status -1,", line)
        self.assertIn("answer to transaction", line)
        self.assertEqual(len(self.assert_in_step(proc)), 1)

    def test_a_gateway_with_no_device_at_a_unit(self):
        # Units 3 and 9 are there; the gateway answers for any other with
        # exception 11.
        self.start_meter("--units", "3,9", "--others", "exception:11")
        scan = self.probe_raw("--scan", "--slave", "1-10", "--scan-timeout", TIMEOUT)
        self.assertEqual(scan.finish(), 0, scan.transcript())
        found = [line for line in scan.lines if not line.startswith("#")]
        self.assertEqual([line.split("--slave ")[1].split()[0] for line in found], ["3", "9"], scan.transcript())
        # What the gateway said of the units is said of units, not of a count.
        for units, tried, said in (("4-6", 3, "any of them"), ("5", 1, "unit 5")):
            absent = self.probe_raw("--scan", "--slave", units, "--scan-timeout", TIMEOUT)
            self.assertEqual(absent.finish(), 6, absent.transcript())
            self.assertEqual(
                absent.errors[-1],
                f"qrm710-probe: no meter answered ({tried} tried; the gateway reports no device at {said})",
            )
        code, proc = self.run_probe("--slave", "3,5", "--rounds", "2", "--timeout", TIMEOUT)
        self.assertEqual(code, 9, proc.transcript())
        failed = [line for line in round_lines(proc.errors, "failed") if line.startswith("unit 5: round ")]
        self.assertEqual(len(failed), 2, proc.transcript())
        for line in failed:
            self.assertIn("the gateway reports no device at unit 5", line)
        self.assertIn("errors 2 (no device 2)", summary_line(proc.errors))

    def test_a_host_name_that_does_not_resolve(self):
        # The name is answered "no such name" by a preloaded resolver: no
        # test asks a name server.
        preload = os.environ.get("QRM710_UNRESOLVED_NAME", "")
        if not preload:
            self.skipTest("QRM710_UNRESOLVED_NAME does not name the preloaded library")
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {
            "LD_PRELOAD": preload,
            "QRM710_UNRESOLVED": "meter.site",
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0",
        }
        proc = Proc([PROBE, "--tcp", "meter.site:502", "--rounds", "1"], "probe", env=env)
        self.addCleanup(proc.stop)
        self.assertEqual(proc.finish(), 5, proc.transcript())
        self.assertTrue(any("cannot resolve meter.site: " in line for line in proc.errors), proc.transcript())
        self.assertFalse(any("refused" in line for line in proc.errors), proc.transcript())

    def test_a_web_server_on_the_port(self):
        _, self.port = start_tcp_bad_meter(self, "--http")
        code, proc = self.run_probe("--rounds", "1", "--timeout", TIMEOUT)
        self.assertEqual(code, 6, proc.transcript())
        (failed,) = round_lines(proc.errors, "failed")
        self.assertIn('the peer does not speak Modbus TCP: it sent "HTTP/1.1 400 Bad Request"', failed)
        self.assertIn("check the port (Modbus TCP is usually 502)", failed)
        self.assertIn("errors 1 (not Modbus TCP 1)", summary_line(proc.errors))

    def test_connection_refused_while_polling(self):
        meter = self.start_meter()
        proc = self.probe("--rounds", "0", "--timeout", TIMEOUT)
        proc.wait_for(lambda lines: len(published_rounds(lines)) >= 1, "a round")
        meter.stop()
        proc.wait_for(
            lambda lines: any("connection refused" in x for x in round_lines(lines, "failed")),
            "a refused round",
            errors=True,
        )
        proc.signal(signal.SIGTERM)
        self.assertEqual(proc.finish(), 0, proc.transcript())
        refused = [x for x in round_lines(proc.errors, "failed") if "connection refused" in x]
        self.assertIn("cannot connect to 127.0.0.1:", refused[0])
        self.assertIn("line down", summary_line(proc.errors))

    def test_a_connection_that_does_not_complete_times_out(self):
        # A listener whose queue is full never completes the next connection.
        listener = socket.socket()
        listener.bind(("127.0.0.1", quiet_port()))
        listener.listen(0)
        self.addCleanup(listener.close)
        first = socket.create_connection(listener.getsockname())
        self.addCleanup(first.close)
        host, port = listener.getsockname()
        proc = Proc([PROBE, "--tcp", f"{host}:{port}", "--timeout", "100", "--rounds", "1"], "probe")
        self.addCleanup(proc.stop)
        self.assertEqual(proc.finish(), 5, proc.transcript())
        self.assertEqual(proc.errors, [f"qrm710-probe: cannot connect to {host}:{port}: connection timed out"])


class RtuTcpFaults(Faults, ConnectionFaults, unittest.TestCase):
    """RTU frames over TCP, as through a serial device server: RTU's causes,
    and TCP's for the connection."""

    tcp = False
    silent_hint = "check the unit id, the device server's serial settings, A/B wiring; `--scan` finds meters"
    noise = ("12 bytes, no valid answer: usually the device server's line speed or parity", "garbled")

    def setup_line(self):
        self.port = None

    def start_meter(self, *args):
        meter, self.port = start_tcp_bad_meter(self, "--rtu-framed", "--log", self.log, *args)
        return meter

    def probe_link(self):
        return ["--rtu-tcp", f"127.0.0.1:{self.port}"]

    def test_a_broken_crc_is_garbled_never_an_answer(self):
        self.start_meter("--plan", "ok,ok,crc,ok,ok,ok,crc")
        code, proc = self.run_probe("--rounds", "5", "--timeout", TIMEOUT)
        self.assertEqual(code, 0, proc.transcript())
        failed = round_lines(proc.errors, "failed")
        self.assertEqual([line.split()[1] for line in failed], ["2", "4"], proc.transcript())
        # Round 2's measurement answer, round 4's energy answer; frames at this
        # setting have passed their CRC before, so not the server's speed.
        for line, size in zip(failed, (133, 21)):
            self.assertIn(f"{size} bytes, no valid answer: noise on the line", line)
        self.assertEqual(len(self.assert_in_step(proc)), 3)
        self.assertIn("errors 2 (garbled 2), reconnects 0", summary_line(proc.errors))

    def test_connection_refused(self):
        closed = quiet_port()
        proc = Proc([PROBE, "--rtu-tcp", f"127.0.0.1:{closed}", "--rounds", "1"], "probe")
        self.addCleanup(proc.stop)
        self.assertEqual(proc.finish(), 5, proc.transcript())
        self.assertEqual(
            proc.errors,
            [f"qrm710-probe: cannot connect to 127.0.0.1:{closed}: connection refused: nothing listens there; "
             "check the address and port"],
        )

    def test_a_gateway_that_answers_in_modbus_tcp(self):
        # Not a server in transparent mode: it takes RTU frames for Modbus TCP
        # and answers nothing the probe takes for an answer.
        _, self.port = start_tcp_bad_meter(self, "--log", self.log)
        code, proc = self.run_probe("--rounds", "1", "--timeout", TIMEOUT)
        self.assertEqual(code, 6, proc.transcript())
        self.assertEqual(published_rounds(proc.lines), [])
        self.assertEqual(self.meter_log(), {}, "no request it could read")


class RtuFaults(Faults, unittest.TestCase):
    tcp = False
    silent_hint = "check the unit id, line settings, A/B wiring; `--scan` finds meters"
    noise = ("12 bytes, no valid answer: usually line speed or parity; try `--scan --scan-lines`", "garbled")

    def setup_line(self):
        self.meter_end = os.path.join(self.work.name, "meter")
        self.probe_end = os.path.join(self.work.name, "probe")
        self.socat = self.start_socat()

    def start_socat(self):
        socat = Proc(
            [SOCAT, "-d", "-d", f"pty,raw,echo=0,link={self.meter_end}", f"pty,raw,echo=0,link={self.probe_end}"],
            "socat",
        )
        self.addCleanup(socat.stop)
        socat.wait_for(lambda _: any("starting data transfer loop" in x for x in socat.errors), "socat's ptys")
        return socat

    def start_meter(self, *args):
        meter = Proc([PYTHON, BAD_METER, "--rtu", self.meter_end, "--log", self.log] + list(args), "meter")
        self.addCleanup(meter.stop)
        meter.wait_for(lambda lines: "READY" in lines, "the meter to open its end")
        return meter

    def probe_link(self):
        return ["--rtu", self.probe_end]

    def test_a_pty_pair_restarted_is_opened_again(self):
        meter = self.start_meter()
        proc = self.probe("--rounds", "0", "--timeout", TIMEOUT)
        proc.wait_for(lambda lines: len(published_rounds(lines)) >= 2, "rounds before the restart")
        self.socat.stop()  # the line is gone; the meter's end with it
        meter.stop()
        proc.wait_for(lambda lines: len(failures(lines)) >= 2, "rounds failing while the line is away")
        first = max(self.meter_log()) + 1
        self.socat = self.start_socat()
        self.start_meter("--first", str(first))
        proc.wait_for(lambda lines: any(m >= first for m, _ in map(request_number, (s for _, s in published_rounds(lines)))),
                      "rounds after the restart")
        proc.signal(signal.SIGTERM)
        self.assertEqual(proc.finish(), 0, proc.transcript())
        self.assert_in_step(proc)
        failed = round_lines(proc.errors, "failed")
        self.assertTrue(any("Input/output error" in line or "cannot open" in line for line in failed), failed)
        reconnects = [x for x in proc.errors if "reconnects" in x]
        self.assertTrue(reconnects and not reconnects[-1].endswith("reconnects 0"), proc.transcript())

    def test_speeds_the_port_cannot_take_are_refused(self):
        self.start_meter()
        for baud in ("12345", "250000"):
            with self.subTest(baud=baud):
                code, proc = self.run_probe("--baud", baud, "--rounds", "1")
                self.assertIn(code, (2, 5), proc.transcript())  # refused as an argument or by the line
                self.assertEqual(len(proc.errors), 1, proc.transcript())
                self.assertIn(baud, proc.errors[0])
                self.assertEqual(published_rounds(proc.lines), [])
        self.assertEqual(self.meter_log(), {}, "nothing went on the line")

    def test_rts_driven_around_each_request(self):
        # A pseudo-terminal has no RTS line: the link drives it all the same
        # (libmodbus's RS-485 mode is refused there and the link goes on).
        self.start_meter()
        for mode in ("up", "down"):
            with self.subTest(rts=mode):
                code, proc = self.run_probe("--rounds", "2", "--rts", mode, "--timeout", TIMEOUT)
                self.assertEqual(code, 0, proc.transcript())
                self.assertEqual(len(published_rounds(proc.lines)), 2)

    def test_a_meters_round_time_holds_not_the_lines_wait(self):
        # Unit 5 answers with noise: the line then waits a timeout of quiet
        # before unit 17's request. That wait is the line's, not unit 17's.
        # Both figures are the probe's own: the line's time is at least the
        # three waits, however slow the machine; a round of unit 17's that
        # counted its wait would be at least one, which a fair round two
        # requests long does not come near. (The wait itself is asserted in
        # the link's tests, in virtual time.)
        timeout_ms = 2000
        self.start_meter("--units", "17", "--others", "noise:9")
        code, proc = self.run_probe("--slave", "5,17", "--rounds", "3", "--timeout", str(timeout_ms))
        self.assertEqual(code, 9, proc.transcript())
        text = "\n".join(proc.errors)
        took = [float(t) for t in re.findall(r"slave 17: round \d completed in ([0-9.]+) ms", text)]
        self.assertEqual(len(took), 3, proc.transcript())
        self.assertTrue(all(ms < timeout_ms for ms in took), took)
        (line_ms,) = [float(t) for t in re.findall(r"^line time: ([0-9.]+) ms", text, re.M)]
        self.assertGreaterEqual(line_ms, 3 * timeout_ms, proc.transcript())

    def test_a_port_that_is_no_serial_device(self):
        regular = os.path.join(self.work.name, "not-a-port")
        with open(regular, "w", encoding="utf-8") as out:
            out.write("x")
        proc = Proc([PROBE, "--rtu", regular, "--rounds", "1"], "probe")
        self.addCleanup(proc.stop)
        self.assertEqual(proc.finish(), 5, proc.transcript())
        self.assertEqual(proc.errors, [f"qrm710-probe: cannot open {regular}: not a serial device"])

    def test_rounds_back_to_back_at_9600_stay_in_step(self):
        # Sixteen requests, each answered and published in step. (The t3.5 of silence the link keeps between them
        # is asserted in the link's tests, in virtual time: a meter's clock on
        # a pty says when its thread ran, not when the bytes crossed.)
        self.start_meter()
        code, proc = self.run_probe("--rounds", "8", "--baud", "9600")
        self.assertEqual(code, 0, proc.transcript())
        self.assertEqual(len(self.assert_in_step(proc)), 8)
        log = self.meter_log()
        self.assertEqual(sorted(log), list(range(1, 17)), "one request each, none tried again")


if __name__ == "__main__":
    unittest.main(verbosity=2)
