#!/usr/bin/python3
"""End-to-end tests: qrm710-probe (the driver loaded as a host loads it, on the
stand-in host's libmodbus link) against pymodbus as an independent meter, over
Modbus TCP on 127.0.0.1 and over RTU through a socat pseudo-terminal pair.

What the probe prints is compared with what is expected from the registers the
peer serves, decoded here on their own terms. Every process is started by this
file, stopped by its pid, and bounded in time.
"""
import ctypes
import json
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROBE = os.environ.get("QRM710_PROBE", "")
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer.py")
PYTHON = "/usr/bin/python3"
SOCAT = "/usr/bin/socat"

MEASURE = 5505
ENERGY = 5069

# word of the measurement block, divided by 1000?
SIXTEEN_BIT = [
    ("A相电压", 0, False),
    ("B相电压", 1, False),
    ("C相电压", 2, False),
    ("平均相电压", 3, False),
    ("AB线电压", 4, False),
    ("BC线电压", 5, False),
    ("CA线电压", 6, False),
    ("平均线电压", 7, False),
    ("A相电流", 8, False),
    ("B相电流", 9, False),
    ("C相电流", 10, False),
    ("平均相电流", 11, False),
    ("A相有功功率", 12, True),
    ("B相有功功率", 13, True),
    ("C相有功功率", 14, True),
    ("三相相有功功率", 15, True),
    ("A相无功功率", 16, True),
    ("B相无功功率", 17, True),
    ("C相无功功率", 18, True),
    ("三相无功功率", 19, True),
    ("A相视在功率", 20, True),
    ("B相视在功率", 21, True),
    ("C相视在功率", 22, True),
    ("三相视在功率", 23, True),
    ("A相功率因数", 24, False),
    ("B相功率因数", 25, False),
    ("C相功率因数", 26, False),
    ("总功率因数", 27, False),
    ("频率", 28, False),
    ("计算中性线电流 Inc", 29, False),
    ("总有功功率实时需量", 30, True),
    ("总有功功率预测需量", 31, True),
]
# first word of the energy block (high half first)
ENERGIES = [("正向有功电能", 0), ("反向有功电能", 2), ("正向无功电能", 4), ("反向无功电能", 6)]
UPDATE_TIME = "更新时间"
UPDATE_TIME_FORMAT = re.compile(r"^\d{4}-([1-9]|1[0-2])-([1-9]|[12]\d|3[01]) (1?\d|2[0-3]):([1-5]?\d):([1-5]?\d)$")

DEADLINE = 20.0  # seconds any single wait may take


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def expected_snapshot(measure, energy):
    """What the driver must publish for these registers (all but the time)."""
    out = {}
    for key, word, thousandths in SIXTEEN_BIT:
        value = f32(float(measure[word]))
        out[key] = f32(value / f32(1000.0)) if thousandths else value
    for key, word in ENERGIES:
        raw = (energy[word] << 16) | energy[word + 1]
        if raw >= 1 << 31:
            raw -= 1 << 32
        out[key] = raw / 10
    return out


def register_set(seed):
    """64 + 8 registers with the awkward values among ordinary ones."""
    rng = random.Random(seed)
    measure = [rng.randrange(0, 65536) for _ in range(64)]
    measure[0:3] = [230, 229, 231]
    measure[12] = 1234  # 1.2339999675750732
    measure[13] = 65535
    measure[14] = 0
    measure[22] = rng.randrange(1, 65536)
    pairs = [0x7FFFFFFF, 0x80000000 + rng.randrange(0, 1 << 16), (1 << 24) + 1, rng.randrange(0, 1 << 32)]
    energy = []
    for raw in pairs:
        energy += [raw >> 16, raw & 0xFFFF]
    return measure, energy


def ephemeral_ports():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as source:
            low, high = (int(x) for x in source.read().split())
    except OSError:
        low, high = 32768, 60999
    return range(low, high + 1)


def quiet_port():
    """A free port outside the ephemeral range. A client connecting to a port
    of that range on 127.0.0.1 while nothing listens may be handed the same
    number as its own port and connect to itself, which would then keep a
    restarted peer from listening there."""
    ephemeral = ephemeral_ports()
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(10000, 65536)
        if port in ephemeral:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free port outside the ephemeral range")


def _die_with_parent():
    # A child of a killed test run must not linger.
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Proc:
    """A child process whose output lines are collected as they come."""

    def __init__(self, argv, name):
        self.name = name
        self.argv = argv
        self.lines = []
        self.errors = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(
            argv,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            preexec_fn=_die_with_parent,
        )
        self.readers = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self.errors), daemon=True),
        ]
        for reader in self.readers:
            reader.start()

    def _pump(self, stream, into):
        for raw in iter(stream.readline, b""):
            with self.cond:
                into.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for(self, predicate, what, timeout=DEADLINE):
        """Waits until predicate(lines) holds; fails the test on timeout."""
        end = time.monotonic() + timeout
        with self.cond:
            while not predicate(self.lines):
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(r.is_alive() for r in self.readers[:1])):
                    raise AssertionError(f"{self.name}: gave up waiting for {what}\n{self.transcript()}")
                self.cond.wait(min(left, 0.2))

    def finish(self, timeout=DEADLINE):
        """Waits for the process to end by itself; returns its exit code."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired as exc:
            self.stop()
            raise AssertionError(f"{self.name} did not finish\n{self.transcript()}") from exc
        for reader in self.readers:
            reader.join(5)
        return code

    def signal(self, number):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, number)

    def stop(self):
        """Ends the process by its pid: SIGTERM, then SIGKILL."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        for reader in self.readers:
            reader.join(5)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()

    def transcript(self):
        return "\n".join([f"--- {self.name} stdout"] + self.lines[-60:] + [f"--- {self.name} stderr"] + self.errors[-20:])


def snapshots(lines):
    return [json.loads(line) for line in lines if line.startswith("{")]


def round_lines(lines, kind):
    return [line for line in lines if re.match(rf"^# round \d+ {kind}", line)]


class Transport:
    """Starts peers and says how the probe reaches them."""

    def __init__(self, test):
        self.test = test

    def start_peer(self, *args):
        raise NotImplementedError

    def probe_link(self):
        raise NotImplementedError


class TcpTransport(Transport):
    port = None

    def start_peer(self, *args):
        # A restarted peer listens on the same port, so the probe finds it again.
        fixed = self.port is not None
        for _ in range(1 if fixed else 5):
            port = self.port if fixed else quiet_port()
            peer = Proc([PYTHON, PEER, "--tcp", str(port)] + list(args), "peer")
            self.test.addCleanup(peer.stop)
            peer.wait_for(lambda lines: peer.proc.poll() is not None or "READY" in " ".join(lines), "the peer to listen")
            if any(line.startswith("READY") for line in peer.lines):
                self.port = port
                return peer
            peer.stop()  # the port was taken in the meantime
        raise AssertionError(f"the peer did not listen\n{peer.transcript()}")

    def probe_link(self):
        return ["--tcp", f"127.0.0.1:{self.port}"]


class RtuTransport(Transport):
    unit = 7  # not the default, so that the probe's --slave is seen to count

    def __init__(self, test):
        super().__init__(test)
        self.dir = tempfile.TemporaryDirectory(prefix="qrm710-e2e-")
        test.addCleanup(self.dir.cleanup)
        self.meter_end = os.path.join(self.dir.name, "meter")
        self.probe_end = os.path.join(self.dir.name, "probe")
        self.socat = Proc(
            [SOCAT, "-d", "-d", f"pty,raw,echo=0,link={self.meter_end}", f"pty,raw,echo=0,link={self.probe_end}"],
            "socat",
        )
        test.addCleanup(self.socat.stop)
        self.socat_ready()

    def socat_ready(self):
        def ready(_):
            return any("starting data transfer loop" in line for line in self.socat.errors)

        self.socat.wait_for(ready, "socat's pseudo-terminals")
        assert os.path.exists(self.meter_end) and os.path.exists(self.probe_end)

    def start_peer(self, *args):
        peer = Proc([PYTHON, PEER, "--rtu", self.meter_end, "--unit", str(self.unit)] + list(args), "peer")
        self.test.addCleanup(peer.stop)
        peer.wait_for(lambda lines: "READY" in lines, "the peer to open its end")
        return peer

    def probe_link(self):
        return ["--rtu", self.probe_end, "--slave", str(self.unit)]


class PeerCases:
    """The cases every transport runs."""

    transport_class = Transport

    def setUp(self):
        if not PROBE or not os.access(PROBE, os.X_OK):
            self.skipTest("QRM710_PROBE does not name the built probe")
        self.transport = self.transport_class(self)
        self.work = tempfile.TemporaryDirectory(prefix="qrm710-e2e-")
        self.addCleanup(self.work.cleanup)

    def values_file(self, name, measure, energy):
        path = os.path.join(self.work.name, name)
        with open(path, "w", encoding="utf-8") as out:
            json.dump({str(MEASURE): measure, str(ENERGY): energy}, out)
        return path

    def probe(self, *args):
        proc = Proc([PROBE] + self.transport.probe_link() + list(args), "probe")
        self.addCleanup(proc.stop)
        return proc

    def assert_snapshot(self, snapshot, expected, context):
        self.assertEqual(set(snapshot), set(expected) | {UPDATE_TIME}, context)
        for key, value in expected.items():
            self.assertEqual(snapshot[key], value, f"{context}: {key}")
        self.assertRegex(snapshot[UPDATE_TIME], UPDATE_TIME_FORMAT)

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
        self.assertIn("# rounds: 3 completed, 0 failed", probe.lines)
        self.assertIn("不支持变量", "\n".join(round_lines(probe.lines, "completed")))

    def test_writes_change_the_peers_registers_and_are_confirmed(self):
        measure, energy = register_set(2)
        state = os.path.join(self.work.name, "state.json")
        self.transport.start_peer("--values", self.values_file("a.json", measure, energy), "--state", state)
        probe = self.probe(
            "--write", "5505=4321", "--write-run", "5520=1,2,65535", "--rounds", "1", "--interval", "0", "--json"
        )
        code = probe.finish()
        self.assertEqual(code, 0, probe.transcript())
        writes = [line for line in probe.lines if line.startswith("# write")]
        self.assertEqual(len(writes), 2, probe.transcript())
        self.assertIn("(code 206, result 0): status 1,", writes[0])
        self.assertIn("(code 210, result 0): status 1,", writes[1])
        with open(state, encoding="utf-8") as source:
            registers = json.load(source)
        self.assertEqual([registers[str(a)] for a in (5505, 5520, 5521, 5522)], [4321, 1, 2, 65535])
        self.assertEqual(registers["5506"], measure[1], "a neighbour of the write is untouched")
        # The round after the writes reads them back.
        (snapshot,) = snapshots(probe.lines)
        self.assertEqual(snapshot["A相电压"], 4321.0)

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
        self.assertEqual(round_lines(probe.lines, "(completed|failed)"), [], probe.transcript())
        self.assertIn("# rounds: 0 completed, 0 failed", probe.lines)
        self.assertTrue(any(line.startswith("# requests: 1, answered 1,") for line in probe.lines), probe.transcript())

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
                (line,) = [line for line in probe.lines if line.startswith("# write")]
                self.assertIn(f"status {status},", line)
                if status == "-1":
                    self.assertIn("SPModbus get error", probe.lines)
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
        probe = self.probe("--rounds", "0", "--interval", "100", "--timeout", "200", "--json")
        probe.wait_for(lambda lines: len(snapshots(lines)) >= 2, "two rounds from the first peer")
        peer.signal(signal.SIGKILL)
        peer.stop()
        probe.wait_for(lambda lines: len(round_lines(lines, "failed")) >= 2, "rounds failing while the peer is away")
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
        refused = [line for line in round_lines(probe.lines, "failed") if "exception" in line]
        self.assertEqual(len(refused), 2, probe.transcript())
        self.assertEqual(len(round_lines(probe.lines, "completed")), len(got))
        self.assertIn("SPModbus get error", probe.lines)

    def test_silent_peer_gives_on_error_and_no_crash(self):
        self.transport.start_peer("--silent")
        probe = self.probe("--rounds", "2", "--interval", "0", "--timeout", "200", "--json", "--write", "5505=1")
        code = probe.finish()
        self.assertEqual(code, 6, probe.transcript())  # no round completed
        self.assertEqual(probe.lines.count("SPModbus get error"), 3, probe.transcript())
        self.assertEqual(len(round_lines(probe.lines, "failed")), 2)
        self.assertEqual(snapshots(probe.lines), [])
        self.assertTrue(any("status -1," in line for line in probe.lines))
        self.assertIn("timeouts 3", "\n".join(probe.lines))


class TcpTests(PeerCases, unittest.TestCase):
    transport_class = TcpTransport


class RtuTests(PeerCases, unittest.TestCase):
    transport_class = RtuTransport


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
            self.assertEqual(set(snapshot), {k for k, _, _ in SIXTEEN_BIT} | {k for k, _ in ENERGIES} | {UPDATE_TIME})
            for key in ("A相电压", "B相电压", "C相电压"):
                self.assertTrue(200 <= snapshot[key] <= 260, (key, snapshot[key]))
            self.assertEqual(snapshot["频率"], 50.0)
        self.assertGreater(len({s["A相有功功率"] for s in got}), 1, "readings change from round to round")
        for key, _ in ENERGIES:
            series = [s[key] for s in got]
            self.assertEqual(series, sorted(series), key)
        forward = [s["正向有功电能"] for s in got]
        self.assertLess(forward[0], 6553.6)
        self.assertGreater(forward[-1], 6553.6, "the counter carries into its high register")

    def test_table_shows_every_measurement(self):
        code, proc = self.run_probe("--rounds", "1", "--interval", "0")
        self.assertEqual(code, 0, proc.transcript())
        text = "\n".join(proc.lines)
        for key in [k for k, _, _ in SIXTEEN_BIT] + [k for k, _ in ENERGIES]:
            self.assertRegex(text, rf"\n  {re.escape(key)} +[-0-9.]+\n")
        self.assertIn("Get_Value: 不支持变量 (fresh)", text)

    def test_simulated_faults_fail_their_rounds_only(self):
        for fault, reason in (("timeout", "no answer"), ("exception", "exception 4"), ("drop", "")):
            with self.subTest(fault=fault):
                fault_args = ["--sim-fault", fault, "--sim-fault-at", "2", "--sim-fault-rounds", "2"]
                code, proc = self.run_probe("--rounds", "5", "--interval", "0", "--timeout", "200", "--json", *fault_args)
                self.assertEqual(code, 0, proc.transcript())
                failed = round_lines(proc.lines, "failed")
                self.assertEqual([line.split()[2] for line in failed], ["2", "3"], proc.transcript())
                self.assertTrue(all(reason in line for line in failed), failed)
                self.assertEqual(len(snapshots(proc.lines)), 3)
                self.assertEqual(proc.lines.count("SPModbus get error"), 2)

    def test_simulated_meter_takes_writes(self):
        writes = ["--write", "5505=240", "--write-run", "5069=0,1000", "--write", "100=1"]
        code, proc = self.run_probe(*writes, "--rounds", "2", "--interval", "0", "--json")
        self.assertEqual(code, 7, proc.transcript())  # the last write is outside the meter's registers
        statuses = [re.search(r"status (-?\d+)", line).group(1) for line in proc.lines if line.startswith("# write")]
        self.assertEqual(statuses, ["1", "1", "-1"])
        for snapshot in snapshots(proc.lines):
            self.assertEqual(snapshot["A相电压"], 240.0)
            self.assertEqual(snapshot["正向有功电能"], 100.0)

    def test_writes_alone_end_with_the_writes_verdict(self):
        # (write, exit code, status): 100 is outside the simulated meter's registers
        for write, expected, status in (("5505=240", 0, "1"), ("100=1", 7, "-1")):
            with self.subTest(write=write):
                code, proc = self.run_probe("--write", write, "--no-poll")
                self.assertEqual(code, expected, proc.transcript())
                statuses = [re.search(r"status (-?\d+)", line).group(1) for line in proc.lines if "write" in line]
                self.assertEqual(statuses, [status], proc.transcript())
                self.assertIn("rounds: 0 completed, 0 failed", proc.lines)

    def test_unreachable_meters_and_bad_arguments(self):
        closed = quiet_port()
        cases = [
            (["--tcp", f"127.0.0.1:{closed}", "--rounds", "1"], 5, "cannot connect"),
            (["--rtu", "/nonexistent/tty", "--rounds", "1"], 5, "cannot open"),
            (["--baud", "fast"], 2, "--baud"),
            (["--parity", "X"], 2, "--parity"),
            (["--tcp", "127.0.0.1"], 2, "HOST:PORT"),
            (["--write", "5505"], 2, "ADDR=VALUE"),
            (["--write", "5505=70000"], 2, "out of range"),
            (["--rounds"], 2, "needs a value"),
            (["--no-such-option"], 2, "unknown option"),
            (["--tcp", "127.0.0.1:1502", "--rtu", "/dev/ttyUSB0"], 2, "exclude"),
            (["--no-poll"], 2, "--no-poll needs a --write"),
            (["--write", "5505=1", "--no-poll", "--rounds", "2"], 2, "exclude"),
            (["--settings", "/nonexistent.json", "--rounds", "1"], 4, "settings"),
            (["--plugin", "/nonexistent/qrm710.so", "--rounds", "1"], 3, "plug-in"),
        ]
        for args, expected, words in cases:
            with self.subTest(args=args):
                code, proc = self.run_probe(*args)
                self.assertEqual(code, expected, proc.transcript())
                self.assertEqual(len(proc.errors), 1, proc.transcript())
                self.assertIn(words, proc.errors[0])
                self.assertTrue(proc.errors[0].startswith("qrm710-probe: "))

    def test_settings_file_and_help(self):
        cases = [
            ('{"appSetting": {"b_mode": 0}}', 0, None),
            ('{"appSetting": {"b_mode": "2"}, "other": [1]}', 0, None),
            ("[1, 2]", 4, "does not hold a JSON object"),
            ('{"appSetting": {"b_mode": [1]}}', 4, "InitSetting threw"),
            ('{"appSetting": ', 4, "is not JSON"),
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
        code, proc = self.run_probe("--help")
        self.assertEqual(code, 0)
        text = "\n".join(proc.lines)
        for option in ("--tcp", "--rtu", "--baud", "--parity", "--slave", "--sim-fault", "Exit codes"):
            self.assertIn(option, text)

    def test_interrupt_ends_an_endless_run_cleanly(self):
        proc = Proc([PROBE, "--rounds", "0", "--interval", "50", "--json"], "probe")
        self.addCleanup(proc.stop)
        proc.wait_for(lambda lines: len(snapshots(lines)) >= 2, "two rounds")
        proc.signal(signal.SIGINT)
        self.assertEqual(proc.finish(), 0, proc.transcript())
        self.assertTrue(any(line.startswith("# latency: min") for line in proc.lines))


if __name__ == "__main__":
    unittest.main(verbosity=2)
