#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""End-to-end: --read against pymodbus, over Modbus TCP and RTU. Every
register is shown as the meter holds it, decoded here on its own terms (hex,
unsigned, signed, the pairs in both word orders, float32); --json gives the
same as an object; --input reads the input registers (function 4), which
pymodbus keeps apart from the holding ones; a read the meter refuses, or one
beyond Modbus limits, is one line and its exit code; --scan's output polls as
it is, --read added.
"""
import json
import re
import struct
import unittest

from harness import MEASURE, PROBE, PeerFixture, Proc, RtuTcpTransport, RtuTransport, TcpTransport, register_set


def pair(first, second):
    raw = (first << 16) | second
    signed = struct.unpack(">i", struct.pack(">I", raw))[0]
    real = struct.unpack(">f", struct.pack(">I", raw))[0]
    return raw, signed, real


def float9(value):
    """A float32 as nine significant digits, or None where JSON has no number."""
    return None if value != value or value in (float("inf"), float("-inf")) else float(f"{value:.9g}")


class ReadCases(PeerFixture):
    def setUp(self):
        super().setUp()
        self.measure, self.energy = register_set(5)
        # The awkward words: the sign bit, a NaN and an infinity as pairs, 0.
        self.measure[40:46] = [0x8000, 0x7FC0, 0x0000, 0x7F80, 0x0000, 0xFFFF]
        # Input registers: the same window, other words.
        self.inputs = [(word ^ 0x5A5A) + 1 & 0xFFFF for word in self.measure]
        self.transport.start_peer(
            "--values",
            self.values_file("v.json", self.measure, self.energy),
            "--input-values",
            self.values_file("i.json", self.inputs, self.energy),
            *self.peer_args(),
        )

    def peer_args(self):
        return []

    def test_registers_in_every_reading(self):
        first, count = MEASURE + 38, 9
        words = self.measure[38 : 38 + count]
        probe = self.probe("--read", f"{first}:{count}")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        rows = [line.split() for line in probe.lines if re.match(r"^ +\d+ 0x", line)]
        self.assertEqual(len(rows), count, probe.transcript())
        for i, (row, word) in enumerate(zip(rows, words)):
            self.assertEqual(row[:4], [str(first + i), f"0x{word:04X}", str(word), str(word - 65536 if word >= 32768 else word)])
            if i + 1 == count:
                self.assertEqual(len(row), 4)
                continue
            for at, (a, b) in ((4, (word, words[i + 1])), (8, (words[i + 1], word))):
                raw, signed, real = pair(a, b)
                self.assertEqual(row[at : at + 3], [f"0x{raw:08X}", str(raw), str(signed)], probe.transcript())
                shown = float(row[at + 3])
                if real != real:
                    self.assertNotEqual(shown, shown)
                else:
                    self.assertAlmostEqual(shown, real, delta=abs(real) * 1e-6)

    def test_input_registers_are_read_with_function_4(self):
        first, count = MEASURE + 10, 6
        for args, words, kind in (([], self.measure, "holding"), (["--input"], self.inputs, "input")):
            with self.subTest(registers=kind):
                probe = self.probe("--read", f"{first}:{count}", *args)
                self.assertEqual(probe.finish(), 0, probe.transcript())
                self.assertIn(f"read {count} {kind} registers at {first} from unit {self.unit()}:", probe.lines)
                shown = [int(line.split()[2]) for line in probe.lines if re.match(r"^ +\d+ 0x", line)]
                self.assertEqual(shown, words[10 : 10 + count], probe.transcript())
        probe = self.probe("--read", f"{first}:2", "--input", "--json")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        (got,) = [json.loads(line) for line in probe.lines]
        self.assertEqual((got["function"], got["address"], got["count"]), (4, first, 2))
        self.assertEqual([r["unsigned"] for r in got["registers"]], self.inputs[10:12])

    def unit(self):
        return getattr(self.transport, "unit", 1)

    def test_json_object(self):
        probe = self.probe("--read", f"{MEASURE + 40}:4", "--json")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        objects = [json.loads(line) for line in probe.lines if line.startswith("{")]
        self.assertEqual(len(objects), 1, probe.transcript())
        got = objects[0]
        words = self.measure[40:44]
        self.assertEqual((got["function"], got["address"], got["count"]), (3, MEASURE + 40, 4))
        for i, register in enumerate(got["registers"]):
            word = words[i]
            self.assertEqual(register["address"], MEASURE + 40 + i)
            self.assertEqual((register["hex"], register["unsigned"]), (f"0x{word:04X}", word))
            self.assertEqual(register["signed"], word - 65536 if word >= 32768 else word)
            if i == 3:
                self.assertIsNone(register["hi_lo"])
                continue
            for name, (a, b) in (("hi_lo", (word, words[i + 1])), ("lo_hi", (words[i + 1], word))):
                raw, signed, real = pair(a, b)
                self.assertEqual(register[name]["unsigned"], raw)
                self.assertEqual(register[name]["signed"], signed)
                self.assertEqual(register[name]["float"], float9(real), name)

    def test_refusals_and_limits(self):
        cases = [
            (["--read", "5590:20"], 6, "the meter refused the read: exception 2, illegal data address"),
            (["--read", "5505:126"], 2, "one Modbus read takes 1 to 125"),
            (["--read", "5505:0"], 2, "one Modbus read takes 1 to 125"),
            (["--read", "65535:2"], 2, "run past the last address"),
            (["--read", "x"], 2, "--read"),
            (["--input"], 2, "--input goes with --read"),
            (["--read", "5505", "--rounds", "2"], 2, "polls nothing"),
        ]
        for args, expected, words in cases:
            with self.subTest(args=args):
                probe = self.probe(*args)
                self.assertEqual(probe.finish(), expected, probe.transcript())
                self.assertEqual(len(probe.errors), 1, probe.transcript())
                self.assertIn(words, probe.errors[0])


class TcpReadTests(ReadCases, unittest.TestCase):
    transport_class = TcpTransport


class RtuTcpReadTests(ReadCases, unittest.TestCase):
    transport_class = RtuTcpTransport


class RtuReadTests(ReadCases, unittest.TestCase):
    transport_class = RtuTransport

    def test_the_options_scan_prints_read_the_meter(self):
        scan = self.probe("--scan", "--slave", f"{RtuTransport.unit - 1}-{RtuTransport.unit + 1}")
        self.assertEqual(scan.finish(), 0, scan.transcript())
        found = [line.split("  #")[0].split() for line in scan.lines if "# answered" in line]
        self.assertEqual(len(found), 1, scan.transcript())
        # The scan's line as printed, --read added.
        probe = Proc([PROBE] + found[0] + ["--read", f"{MEASURE}:2"], "probe")
        self.addCleanup(probe.stop)
        self.assertEqual(probe.finish(), 0, probe.transcript())
        self.assertIn(f"read 2 holding registers at {MEASURE} from unit {RtuTransport.unit}:", probe.lines)


if __name__ == "__main__":
    unittest.main()
