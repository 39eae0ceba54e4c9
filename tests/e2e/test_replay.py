#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""End-to-end: a field session replayed at the desk. tcpdump captures
loopback while the probe polls a pymodbus meter (rounds of different
readings, one round refused); the probe polling that capture through
--sim-replay then publishes the same 801 texts, byte for byte apart from the
update time, fails the refused round the same way, and starts the capture
again after its end. The capture as Wireshark saves it (pcapng) replays the
same. A file that cannot be replayed ends the run with one line and exit 10.

tcpdump needs root or the capture capabilities; where it cannot capture, the
tests that need it are skipped and say why.
"""
import os
import re
import shutil
import signal
import struct
import unittest

from harness import PROBE, PeerFixture, Proc, TcpTransport, register_set, rounds, summary

TCPDUMP = "/usr/bin/tcpdump"
EDITCAP = "/usr/bin/editcap"
UNIT = 7  # not the default: without --slave the replay polls the capture's unit

SNAPSHOT = ', "snapshot": '
TIME_VALUE = re.compile(r'"\d{4}-\d{1,2}-\d{1,2} \d{1,2}:\d{1,2}:\d{1,2}"')


def without_time(text):
    """The 801 text with the update time's value blanked, nothing else touched."""
    blanked, count = TIME_VALUE.subn('"<update time>"', text)
    assert count == 1, text
    return blanked


def rounds_of(lines):
    """Each round of a --json run: its 801 text as the driver wrote it (spliced
    into the round's object as it is; time blanked) or its failure's reason."""
    out = []
    for obj, line in zip(rounds(lines), lines):
        if obj["status"] == "completed":
            text = line[line.index(SNAPSHOT) + len(SNAPSHOT) : -1]
            out.append(without_time(text))
        else:
            out.append("failed: " + obj["reason"])
    return out


def raw_ip_pcap(path, packets):
    """A capture (link type raw IP) of (time, IPv4 packet) pairs."""
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        for when, packet in packets:
            out.write(struct.pack("<IIII", int(when), int((when % 1) * 1e6), len(packet), len(packet)) + packet)


def tcp_packet(source_port, destination_port, seq, payload):
    tcp = struct.pack("!HHIIBBHHH", source_port, destination_port, seq, 0, 0x50, 0x18, 65535, 0, 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0x4000, 64, 6, 0, b"\x7f\0\0\1", b"\x7f\0\0\1")
    return ip + tcp


def modbus_tcp(transaction, unit, pdu):
    return struct.pack("!HHHB", transaction, 0, len(pdu) + 1, unit) + pdu


def conversation(exchanges):
    """Requests and answers of a client on port 40000 to a meter on 502."""
    packets, t, seq = [], 1000.0, [1, 1]
    for number, (unit, request, answer) in enumerate(exchanges, 1):
        for side, pdu in ((0, request), (1, answer)):
            frame = modbus_tcp(number, unit, pdu)
            ports = (40000, 502) if side == 0 else (502, 40000)
            packets.append((t, tcp_packet(*ports, seq[side], frame)))
            seq[side] += len(frame)
            t += 0.01
    return packets


def read(address, count):
    return struct.pack("!BHH", 3, address, count)


def values(count):
    return struct.pack("!BB", 3, 2 * count) + bytes(2 * count)


class Tcpdump:
    """tcpdump on loopback, on one port, ended by its pid."""

    def __init__(self, test, path, port):
        self.proc = Proc([TCPDUMP, "-i", "lo", "-n", "--immediate-mode", "-U", "-w", path, f"tcp port {port}"], "tcpdump")
        test.addCleanup(self.proc.stop)
        self.proc.wait_for(
            lambda _: self.proc.proc.poll() is not None or any("listening on" in e for e in self.proc.errors),
            "tcpdump to listen",
        )
        if self.proc.proc.poll() is not None:
            self.proc.finish()
            test.skipTest("tcpdump cannot capture on lo here (it needs root or CAP_NET_RAW): " + " ".join(self.proc.errors))

    def finish(self):
        self.proc.signal(signal.SIGINT)
        code = self.proc.finish()
        return code, self.proc.errors


class ReplayTests(PeerFixture, unittest.TestCase):
    transport_class = TcpTransport

    def replay(self, path, *args):
        proc = Proc([PROBE, "--sim-replay", path, "--interval", "0", "--json", *args], "replay")
        self.addCleanup(proc.stop)
        return proc

    def test_a_tcpdump_capture_replays_the_same_texts(self):
        if not os.access(TCPDUMP, os.X_OK):
            self.skipTest("tcpdump is not installed (scripts/install-deps.sh test)")
        self.transport.port = None
        capture = os.path.join(self.work.name, "site.pcap")
        # The port first, then tcpdump on it, then the sessions.
        peer = self.transport.start_peer("--unit", str(UNIT))
        peer.stop()
        dump = Tcpdump(self, capture, self.transport.port)
        live = []
        for seed, extra in ((1, []), (2, []), (3, []), (4, ["--refuse-energy", "1"])):
            measure, energy = register_set(seed)
            peer = self.transport.start_peer(
                "--unit", str(UNIT), "--values", self.values_file(f"{seed}.json", measure, energy), *extra
            )
            probe = self.probe("--slave", str(UNIT), "--rounds", "1", "--json")
            code = probe.finish()
            self.assertEqual(code, 0 if not extra else 6, probe.transcript())
            live += rounds_of(probe.lines)
            peer.stop()
        code, said = dump.finish()
        self.assertEqual(code, 0, said)
        self.assertEqual(len(live), 4)
        self.assertIn("exception 2", live[3])

        copies = [capture]
        if os.access(EDITCAP, os.X_OK):
            pcapng = os.path.join(self.work.name, "site.pcapng")
            self.assertEqual(os.spawnv(os.P_WAIT, EDITCAP, [EDITCAP, "-F", "pcapng", capture, pcapng]), 0)
            copies.append(pcapng)
        for path in copies:
            with self.subTest(capture=os.path.basename(path)):
                replay = self.replay(path, "--rounds", "5")
                code = replay.finish()
                self.assertEqual(code, 0, replay.transcript())
                self.assertIn(f"unit {UNIT}", replay.errors[0])
                # After its last round the capture starts again.
                self.assertEqual(rounds_of(replay.lines), live + live[:1], replay.transcript())
                self.assertEqual([e for e in replay.errors if e.startswith("qrm710-probe:")], [])

        # Cut off in its last packet: one line, exit 10.
        with open(capture, "rb") as source:
            whole = source.read()
        cut = os.path.join(self.work.name, "cut.pcap")
        with open(cut, "wb") as out:
            out.write(whole[:-5])
        replay = self.replay(cut, "--rounds", "1")
        self.assertEqual(replay.finish(), 10, replay.transcript())
        self.assertEqual(len(replay.errors), 1, replay.transcript())
        self.assertRegex(replay.errors[0], r"^qrm710-probe: --sim-replay .*cut.pcap: damaged or cut off after \d+ packets")

    def test_captures_that_cannot_be_replayed_say_why(self):
        def file(name, content):
            path = os.path.join(self.work.name, name)
            with open(path, "wb") as out:
                out.write(content)
            return path

        def pcap(name, exchanges):
            path = os.path.join(self.work.name, name)
            raw_ip_pcap(path, conversation(exchanges))
            return path

        only_measure = pcap("measure-only.pcap", [(1, read(5505, 64), values(64))])
        two_meters = pcap(
            "two-meters.pcap",
            [(u, read(a, n), values(n)) for u in (1, 2) for a, n in ((5505, 64), (5069, 8))],
        )
        no_modbus = os.path.join(self.work.name, "ssh.pcap")
        raw_ip_pcap(no_modbus, [(1.0, tcp_packet(40000, 22, 1, b"SSH-2.0-x\r\n"))])
        cases = [
            (["--rounds", "1"], file("notes.txt", b"round 1 completed\n"), 10, "cannot be read as a capture"),
            (["--rounds", "1"], file("empty.pcap", b""), 10, "cannot be read as a capture"),
            (["--rounds", "1"], os.path.join(self.work.name, "missing.pcap"), 10, "No such file"),
            (["--rounds", "1"], no_modbus, 10, "holds no Modbus request (1 packets)"),
            (["--rounds", "1"], two_meters, 10, "holds several meters (units 1, 2): pick one with --sim-unit"),
            (["--rounds", "1", "--sim-unit", "3"], two_meters, 10, "holds no request to unit 3"),
            (
                ["--rounds", "3"],
                only_measure,
                10,
                "holds no answer to read 8 at 5069 from unit 1 (it answers: read 64 at 5505)",
            ),
            (["--replay-timing"], None, 2, "--replay-timing goes with --sim-replay"),
            (["--sim-fault", "timeout"], two_meters, 2, "leave out --sim-fault"),
            (["--scan"], two_meters, 2, "leave out --sim-replay"),
            (["--tcp", "127.0.0.1:1502"], two_meters, 2, "--sim options apply to the simulated meter only"),
            (["--capture-max", "1"], None, 2, "--capture-max goes with --capture"),
        ]
        for args, path, expected, words in cases:
            with self.subTest(args=args, file=path and os.path.basename(path)):
                argv = [PROBE] + (["--sim-replay", path] if path else []) + args
                proc = Proc(argv, "probe")
                self.addCleanup(proc.stop)
                code = proc.finish()
                self.assertEqual(code, expected, proc.transcript())
                self.assertEqual(len(proc.errors), 1, proc.transcript())
                self.assertTrue(proc.errors[0].startswith("qrm710-probe: "), proc.transcript())
                self.assertIn(words, proc.errors[0])
        # The unit the capture was asked for is played, and the round that
        # needs what it lacks is reported as it ended before the line.
        proc = Proc([PROBE, "--sim-replay", two_meters, "--sim-unit", "2", "--rounds", "2", "--json"], "probe")
        self.addCleanup(proc.stop)
        self.assertEqual(proc.finish(), 0, proc.transcript())
        self.assertIn("unit 2", proc.errors[0])
        self.assertEqual(len(rounds(proc.lines)), 2, proc.transcript())
        proc = Proc([PROBE, "--sim-replay", only_measure, "--rounds", "3"], "probe")
        self.addCleanup(proc.stop)
        self.assertEqual(proc.finish(), 10, proc.transcript())
        self.assertIn("round 1 failed", "\n".join(proc.lines))
        self.assertEqual(summary(proc.lines), "rounds: 0 completed, 1 failed")


if __name__ == "__main__":
    unittest.main()
