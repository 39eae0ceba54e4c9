# SPDX-License-Identifier: Apache-2.0
"""What the end-to-end tests share: the probe and its peers as processes,
the transports (Modbus TCP on 127.0.0.1, RTU through a socat pseudo-terminal
pair), and what the driver must publish for given registers, decoded from the
tests' register map (tests/support/register_oracle.py). Every process is
started here, stopped by its pid, and bounded in time.
"""
import ctypes
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "target"))
import golden  # noqa: E402
import register_oracle  # noqa: E402

PROBE = os.environ.get("QRM710_PROBE", "")
# Preloaded, a serial port that refuses the speed QRM710_REFUSE_BAUD names.
REFUSE_SPEED = os.environ.get("QRM710_REFUSE_SPEED", "")
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer.py")
BAD_METER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bad_meter.py")
PYTHON = "/usr/bin/python3"
SOCAT = "/usr/bin/socat"

MEASURE = 5505
ENERGY = 5069

# What the snapshot holds, from the tests' register map.
REGISTERS = register_oracle.REGISTERS
KEYS = register_oracle.KEYS
MEASUREMENTS = [row.key for row in register_oracle.REGISTERS]  # every key but the update time
ENERGIES = [row.key for row in register_oracle.REGISTERS if row.block == "energy"]
MEANINGS = register_oracle.MEANINGS  # what the probe's table says each key means
KEY = register_oracle.KEY  # the key of each measurement's id
BY_ID = register_oracle.BY_ID  # the map's row of each id
UPDATE_TIME = register_oracle.UPDATE_TIME.key
UPDATE_TIME_FORMAT = re.compile(r"^\d{4}-([1-9]|1[0-2])-([1-9]|[12]\d|3[01]) (1?\d|2[0-3]):([1-5]?\d):([1-5]?\d)$")

DEADLINE = 20.0  # seconds any single wait may take


f32 = register_oracle.f32
# What the driver must publish for these registers (all but the time).
expected_snapshot = register_oracle.expected_snapshot


def register_set(seed):
    """64 + 8 registers with the awkward values among ordinary ones."""
    rng = random.Random(seed)
    measure = [rng.randrange(0, 65536) for _ in range(64)]

    def word(ident):
        return register_oracle.BY_ID[ident].word

    for ident, raw in (("phase_a_voltage", 230), ("phase_b_voltage", 229), ("phase_c_voltage", 231)):
        measure[word(ident)] = raw
    measure[word("phase_a_active_power")] = 1234  # 1.2339999675750732
    measure[word("phase_b_active_power")] = 65535
    measure[word("phase_c_active_power")] = 0
    measure[word("phase_c_apparent_power")] = rng.randrange(1, 65536)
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


def refusing_speed(baud):
    """The environment of a probe whose serial port does not take `baud`.
    Under AddressSanitizer the preloaded library comes before its runtime,
    which it then must not insist on."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {
        "LD_PRELOAD": REFUSE_SPEED,
        "QRM710_REFUSE_BAUD": str(baud),
        "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0",
    }


def _die_with_parent():
    # A child of a killed test run must not linger.
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Proc:
    """A child process whose output lines are collected as they come."""

    def __init__(self, argv, name, env=None):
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
            env=dict(os.environ, **env) if env else None,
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

    def wait_for(self, predicate, what, timeout=DEADLINE, errors=False):
        """Waits until predicate(lines) holds, of standard output or, with
        errors, of standard error; fails the test on timeout."""
        end = time.monotonic() + timeout
        lines, reader = (self.errors, self.readers[1]) if errors else (self.lines, self.readers[0])
        with self.cond:
            while not predicate(lines):
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not reader.is_alive()):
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


ROUND_KEYS = {"time", "meter", "round", "status"}
# A failed round's "cause": the link's name for it as the summary lists it, or
# "driver" when the driver gave up a round without a failed request.
CAUSES = {"silent", "late", "garbled", "mismatched", "not Modbus TCP", "exception", "no device", "line down",
          "line busy", "over Modbus limits", "interrupted", "driver", "monitor"}
TIME_FORMAT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")


def start_tcp_bad_meter(test, *args):
    """bad_meter.py (a meter that misbehaves on purpose) on a free port of
    127.0.0.1, stopped at the test's cleanup; returns (the meter, its port).
    A few ports are tried: another process may take one between the choice
    and the meter's bind."""
    for _ in range(5):
        port = quiet_port()
        meter = Proc([PYTHON, BAD_METER, "--tcp", str(port)] + list(args), "meter")
        test.addCleanup(meter.stop)
        meter.wait_for(lambda lines: meter.proc.poll() is not None or any("READY" in x for x in lines), "the meter")
        if any(line.startswith("READY") for line in meter.lines):
            return meter, port
        meter.stop()
    raise AssertionError("the meter did not listen")


def rounds(lines):
    """The objects of a --json run's standard output, one a line: every line
    must be one, of a completed round (with its snapshot) or a failed one
    (with the reason and its cause, one of the link's cause names)."""
    objects = []
    for line in lines:
        obj = json.loads(line)
        assert isinstance(obj, dict) and ROUND_KEYS <= set(obj), f"not a round's object: {line}"
        assert TIME_FORMAT.match(obj["time"]), f"time: {line}"
        extra = {"completed": {"snapshot"}, "failed": {"reason", "cause"}}[obj["status"]]
        assert set(obj) == ROUND_KEYS | extra, f"members: {line}"
        assert obj["status"] == "completed" or obj["cause"] in CAUSES, f"cause: {line}"
        objects.append(obj)
    return objects


def snapshot_text(members):
    """The 801 text of a snapshot of these members (by key), as JsonCpp's
    FastWriter prints it: what the driver's writer must give byte for byte."""
    fields = {key: golden.quoted(value) if isinstance(value, str) else golden.number(value) for key, value in members.items()}
    return "{" + ",".join(golden.quoted(k) + ":" + fields[k] for k in sorted(fields, key=lambda k: k.encode("utf-8"))) + "}"


def snapshots(lines):
    """The snapshots of the completed rounds of a --json run."""
    return [obj["snapshot"] for obj in rounds(lines) if obj["status"] == "completed"]


def failures(lines):
    """(round, reason) of the failed rounds of a --json run."""
    return [(obj["round"], obj["reason"]) for obj in rounds(lines) if obj["status"] == "failed"]


def causes(lines):
    """(round, cause) of the failed rounds of a --json run."""
    return [(obj["round"], obj["cause"]) for obj in rounds(lines) if obj["status"] == "failed"]


# The probe's local time that its round lines and its summary start with.
LINE_TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"


# The time of day alone, as a redrawn terminal screen shows a line's time.
SCREEN_TIME = r"\d\d:\d\d:\d\d\.\d{3}"


def untimed(lines):
    """The probe's lines, each without the time it starts with, if any (the
    full one, or a terminal screen's time of day)."""
    return [re.sub(rf"^(?:{LINE_TIME}|{SCREEN_TIME}) ", "", line) for line in lines]


def round_lines(lines, kind):
    """The probe's own lines of rounds that ended so (with --json, on standard
    error), each without the time it must start with."""
    timed = re.compile(rf"^{LINE_TIME} ((?:(?:unit|slave) \d+: )?round \d+ {kind}.*)$")
    return [m.group(1) for m in map(timed.match, lines) if m]


def summary(lines):
    """The summary's first line, without the time it must start with."""
    (line,) = [m.group(1) for m in (re.match(rf"^{LINE_TIME} (rounds: .*)$", x) for x in lines) if m]
    return line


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


class RtuTcpTransport(TcpTransport):
    """RTU frames over TCP, as a serial device server in transparent mode
    passes them: pymodbus's TCP server with its RTU framer."""

    unit = 7

    def start_peer(self, *args):
        return super().start_peer("--rtu-framed", "--unit", str(self.unit), *args)

    def probe_link(self):
        return ["--rtu-tcp", f"127.0.0.1:{self.port}", "--slave", str(self.unit)]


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


class PeerFixture:
    """A transport, a peer on it and the probe pointed at it; a test case mixes
    this in with the transport_class it runs on."""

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

    def probe(self, *args, env=None):
        proc = Proc([PROBE] + self.transport.probe_link() + list(args), "probe", env)
        self.addCleanup(proc.stop)
        return proc

    def assert_snapshot(self, snapshot, expected, context):
        self.assertEqual(set(snapshot), set(expected) | {UPDATE_TIME}, context)
        for key, value in expected.items():
            self.assertEqual(snapshot[key], value, f"{context}: {key}")
        self.assertRegex(snapshot[UPDATE_TIME], UPDATE_TIME_FORMAT)
