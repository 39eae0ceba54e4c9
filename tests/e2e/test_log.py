#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""End-to-end: --log FILE, everything the probe prints kept, as a user sees it.

The probe polls its simulated meter (a fault in some rounds, so that rounds
fail and the driver says "SPModbus get error") with --debug, and is stopped
with SIGINT to its pid, as Ctrl-C stops it. The log holds every line the
probe printed on either stream, each once, in the order they were written
(the lines of standard output in their order, those of standard error in
theirs), among them the round lines, the driver's console lines, the trace,
the stop line and the report; it starts with the run's start and ends with
its exit status. Runs append to the log, never empty it; on a terminal the
log gets every round as a pipe shows it, never the redrawn screen; what a
run says when it cannot poll at all is kept too; a file the evidence rules
refuse is never written, and a log that can take no more ends the run.
"""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import DEADLINE, LINE_TIME, PROBE, Proc, quiet_port, round_lines, untimed  # noqa: E402
from test_evidence import contents, limited  # noqa: E402

STARTED = re.compile(rf"^{LINE_TIME} qrm710-probe \d+\.\d+\.\d+ started: (.*)$")
EXIT = re.compile(rf"^{LINE_TIME} exit status (\d+)$")
# Round 2 and 3 go unanswered: failed rounds and the driver's error line.
FAULTY = ["--sim-fault", "timeout", "--sim-fault-at", "2", "--sim-fault-rounds", "2", "--timeout", "300"]


def log_lines(path):
    with open(path, "rb") as source:
        text = source.read().decode("utf-8")
    assert text.endswith("\n"), repr(text[-80:])
    return text[:-1].split("\n")


def runs(lines):
    """The runs a log holds: each from its start line to its exit status."""
    found, current = [], None
    for line in lines:
        if STARTED.match(line):
            assert current is None, f"a run started inside another: {line}"
            current = [line]
        elif current is not None:
            current.append(line)
            if EXIT.match(line):
                found.append(current)
                current = None
    assert current is None, "a run without its exit status"
    return found


def interleaves(merged, first, second):
    """True when `merged` is `first` and `second` woven together, each in its
    own order, nothing added, nothing lost."""
    if len(merged) != len(first) + len(second):
        return False
    reachable = [[False] * (len(second) + 1) for _ in range(len(first) + 1)]
    reachable[0][0] = True
    for i in range(len(first) + 1):
        for j in range(len(second) + 1):
            if not reachable[i][j]:
                continue
            k = i + j
            if k == len(merged):
                continue
            if i < len(first) and first[i] == merged[k]:
                reachable[i + 1][j] = True
            if j < len(second) and second[j] == merged[k]:
                reachable[i][j + 1] = True
    return reachable[len(first)][len(second)]


class LogTests(unittest.TestCase):
    def setUp(self):
        if not PROBE or not os.access(PROBE, os.X_OK):
            self.skipTest("QRM710_PROBE does not name the built probe")
        self.work = tempfile.TemporaryDirectory(prefix="qrm710-log-")
        self.addCleanup(self.work.cleanup)
        self.log = os.path.join(self.work.name, "site.log")

    def probe(self, *args, argv=None):
        proc = Proc(argv or [PROBE] + list(args), "probe")
        self.addCleanup(proc.stop)
        return proc

    def run_probe(self, *args):
        proc = self.probe(*args)
        return proc.finish(), proc

    def interrupted_run(self, *extra):
        """A run until SIGINT once round 5 is on the screen; its exit code."""
        proc = self.probe("--interval", "50", "--debug", "--log", self.log, *FAULTY, *extra)
        proc.wait_for(lambda lines: any(" round 5 " in line for line in lines), "round 5")
        proc.signal(signal.SIGINT)
        return proc.finish(), proc

    def test_ctrl_c_leaves_every_line_with_the_stop_report_and_exit_status(self):
        code, proc = self.interrupted_run()
        self.assertEqual(code, 0, proc.transcript())
        (run,) = runs(log_lines(self.log))
        self.assertEqual(STARTED.match(run[0]).group(1),
                         f"--interval 50 --debug --log {self.log} " + " ".join(FAULTY))
        self.assertEqual(EXIT.match(run[-1]).group(1), "0")
        body = run[1:-1]
        # What the screen showed, each line once, in order, and nothing else.
        self.assertTrue(interleaves(untimed(body), untimed(proc.lines), untimed(proc.errors)), proc.transcript())
        # Among them what Ctrl-C used to lose, and the lines no output writes.
        completed = round_lines(body, "completed")
        failed = round_lines(body, "failed")
        self.assertTrue(any(line.startswith("round 1 completed") for line in completed), body)
        self.assertTrue(any(line.startswith("round 2 failed") for line in failed), body)
        self.assertTrue(any(line.startswith("round 3 failed") for line in failed), body)
        for said in ("SPModbus get error", "rvSize is 0"):
            self.assertIn(said, body)
        self.assertTrue(any(re.match(r"^\d\d:\d\d:\d\d\.\d{6} tx unit 1: ", line) for line in body), "the trace")
        (stop,) = [line for line in body if line.startswith("qrm710-probe: interrupted by SIGINT")]
        (report,) = [i for i, line in enumerate(body) if re.match(rf"^{LINE_TIME} rounds: \d+ completed, 2 failed$", line)]
        self.assertLess(body.index(stop), report, "the stop, then the report")
        self.assertTrue(body[report + 1].startswith("requests: "), body[report:])
        # Round lines carry the full time in the log.
        for line in body:
            if " round " in line and ("completed" in line or "failed" in line) and not line.startswith("qrm710"):
                self.assertRegex(line, rf"^{LINE_TIME} ")

    def test_runs_are_appended_never_truncated(self):
        with open(self.log, "w", encoding="utf-8") as out:
            out.write("yesterday's notes, cut off by a lost plug")
        kept = contents(self.log)
        code, proc = self.interrupted_run()
        self.assertEqual(code, 0, proc.transcript())
        first = contents(self.log)
        self.assertTrue(first.startswith(kept + b"\n"), first[:120])
        code, proc = self.run_probe("--rounds", "2", "--interval", "0", "--log", self.log)
        self.assertEqual(code, 0, proc.transcript())
        second = contents(self.log)
        self.assertTrue(second.startswith(first), "the first run's log is kept byte for byte")
        lines = log_lines(self.log)
        self.assertEqual(lines[0], kept.decode())
        both = runs(lines[1:])
        self.assertEqual(len(both), 2)
        self.assertTrue(interleaves(untimed(both[1][1:-1]), untimed(proc.lines), untimed(proc.errors)),
                        proc.transcript())
        self.assertEqual(len(round_lines(both[1], "completed")), 2)

    def test_what_a_run_that_cannot_poll_says_is_kept(self):
        port = quiet_port()  # nothing listens there
        code, proc = self.run_probe("--tcp", f"127.0.0.1:{port}", "--rounds", "1", "--log", self.log)
        self.assertEqual(code, 5, proc.transcript())
        (run,) = runs(log_lines(self.log))
        self.assertEqual(run[1:-1], proc.lines + proc.errors)
        self.assertTrue(run[-2].startswith(f"qrm710-probe: cannot connect to 127.0.0.1:{port}"), run)
        self.assertEqual(EXIT.match(run[-1]).group(1), "5")

    def test_reads_and_scans_are_kept_as_printed(self):
        cases = [
            ["--read", "5505:4"],
            ["--scan", "--slave", "0-3", "--scan-timeout", "20"],
            ["--write", "5505=7", "--no-poll"],
        ]
        for args in cases:
            with self.subTest(args=args):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                code, proc = self.run_probe(*args, "--log", self.log)
                self.assertEqual(code, 0, proc.transcript())
                (run,) = runs(log_lines(self.log))
                self.assertTrue(interleaves(untimed(run[1:-1]), untimed(proc.lines), untimed(proc.errors)),
                                proc.transcript() + "\n--- log\n" + "\n".join(run))
                self.assertGreater(len(run), 3, run)

    def test_a_terminal_screen_is_logged_as_its_rounds_never_as_redrawn(self):
        # The probe's standard output and error on a terminal: the screen is
        # redrawn in place; the log gets each round once, in order.
        master, slave = pty.openpty()
        child = subprocess.Popen([PROBE, "--rounds", "3", "--interval", "50", "--slave", "1,2", "--timeout", "200",
                                  "--log", self.log], stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
        os.close(slave)
        screen = bytearray()

        def drain():
            while True:
                ready, _, _ = select.select([master], [], [], 1.0)
                if not ready:
                    if child.poll() is not None:
                        return
                    continue
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                screen.extend(chunk)

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        try:
            code = child.wait(DEADLINE)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait(5)
        reader.join(5)
        os.close(master)
        self.assertEqual(code, 9, screen.decode("utf-8", "replace"))  # unit 2 never answers
        self.assertIn(b"\x1b[H", bytes(screen), "the screen was redrawn")
        (run,) = runs(log_lines(self.log))
        self.assertFalse(any("\x1b" in line or "\r" in line for line in run), "no terminal control in the log")
        rounds = [line for line in run if re.match(rf"^{LINE_TIME} (unit \d: )?round \d ", line)]
        self.assertEqual([re.sub(rf"^{LINE_TIME} ", "", line).split(" ")[:4] for line in rounds],
                         [["unit", str(unit) + ":", "round", str(n)] for n in (1, 2, 3) for unit in (1, 2)])
        self.assertEqual(EXIT.match(run[-1]).group(1), "9")
        self.assertTrue(run[-2].startswith("qrm710-probe: 1 of 2 meters completed no round"), run[-3:])

    def test_files_the_evidence_rules_refuse_are_never_written(self):
        mine = os.path.join(self.work.name, "mine.log")
        code, proc = self.run_probe("--rounds", "1", "--interval", "0", "--log", mine)
        self.assertEqual(code, 0, proc.transcript())
        planted = os.path.join(self.work.name, "planted.log")
        os.symlink(mine, planted)
        fifo = os.path.join(self.work.name, "fifo")
        os.mkfifo(fifo)
        csv = os.path.join(self.work.name, "site.csv")
        cases = [
            (["--log", planted], f"--log {planted}: is a symbolic link, which is never followed"),
            (["--log", fifo], f"--log {fifo}: not a regular file"),
            (["--log", self.work.name], f"--log {self.work.name}: not a regular file"),
            (["--csv", csv, "--log", self.work.name + "/./site.csv"],
             f"--log {self.work.name}/./site.csv: the same file as --csv {csv}; give each its own file"),
            (["--capture", mine, "--log", mine], f"--log {mine}: the same file as --capture {mine}; give each its own file"),
        ]
        if os.geteuid() == 0:
            theirs = os.path.join(self.work.name, "theirs.log")
            with open(theirs, "w", encoding="utf-8") as out:
                out.write("someone else's\n")
            os.chown(theirs, 65534, 65534)
            cases.append((["--log", theirs],
                          f"--log {theirs}: belongs to uid 65534, not to this user (uid {os.geteuid()})"))
        before = contents(mine)
        for args, said in cases:
            with self.subTest(args=args):
                began = time.monotonic()
                code, proc = self.run_probe("--rounds", "1", *args)
                self.assertEqual(code, 11, proc.transcript())
                self.assertLess(time.monotonic() - began, DEADLINE, "refused at once, never waited on")
                self.assertEqual(proc.errors, ["qrm710-probe: " + said], proc.transcript())
                self.assertEqual(round_lines(proc.lines, "completed"), [], "nothing is polled")
        self.assertEqual(contents(mine), before)
        self.assertFalse(os.path.exists(csv))

    def test_a_log_that_can_take_no_more_ends_the_run(self):
        argv = [PROBE, "--rounds", "0", "--interval", "0", "--log", self.log]
        proc = self.probe(argv=limited(argv, 6000))
        self.assertEqual(proc.finish(), 11, proc.transcript())
        self.assertEqual([e for e in proc.errors if e.startswith("qrm710-probe: ")],
                         [f"qrm710-probe: --log {self.log}: cannot write: File too large"])
        self.assertLessEqual(os.path.getsize(self.log), 6000)


if __name__ == "__main__":
    unittest.main()
