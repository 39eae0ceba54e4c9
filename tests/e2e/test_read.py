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

from harness import LINE_TIME, MEASURE, PROBE, PeerFixture, Proc, RtuTcpTransport, RtuTransport, TcpTransport, register_set


def coil_on(address):
    """The peer's coils: every third one on."""
    return address % 3 == 0


def input_on(address):
    """The peer's discrete inputs: every odd one on."""
    return address % 2 == 1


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

    def test_registers_numbered_from_1(self):
        # Register N of a manual is address N - 1: the same words, shown under
        # the numbers typed; --base may come after the option it numbers.
        first = MEASURE + 10
        words = self.measure[10:13]
        probe = self.probe("--read", f"{first + 1}:3", "--base", "1")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        self.assertIn(f"read 3 holding registers at register {first + 1} (address {first}) from unit {self.unit()}:",
                      probe.lines)
        self.assertTrue(any(line.split()[:2] == ["register", "hex"] for line in probe.lines), probe.transcript())
        rows = [line.split()[:3] for line in probe.lines if re.match(r"^ +\d+ 0x", line)]
        self.assertEqual(rows, [[str(first + 1 + i), f"0x{w:04X}", str(w)] for i, w in enumerate(words)])
        probe = self.probe("--base", "1", "--read", f"{first + 1}:2", "--json")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        (got,) = [json.loads(line) for line in probe.lines]
        self.assertEqual(got["address"], first)
        self.assertEqual([(r["address"], r["register"], r["unsigned"]) for r in got["registers"]],
                         [(first, first + 1, words[0]), (first + 1, first + 2, words[1])])
        # The edges: register 0 is none, 65536 is address 65535.
        for args, expected, said in ((["--read", "0"], 2, "0 is out of range 1..65536"),
                                     (["--read", "65536:2"], 2, "run past the last register, 65536 (--base 1)"),
                                     (["--write", "0=1"], 2, "0 is out of range 1..65536"),
                                     (["--base", "2"], 2, "--base: 2 is out of range 0..1")):
            with self.subTest(args=args):
                probe = self.probe("--base", "1", *args)
                self.assertEqual(probe.finish(), expected, probe.transcript())
                self.assertIn(said, probe.errors[0])

    def test_a_read_repeats_a_row_a_round_after_the_writes(self):
        # The write goes through the driver first; every round's row shows it
        # read back, with the round's time and number.
        first = MEASURE + 20
        probe = self.probe("--write", f"{first}=4660", "--read", f"{first}:2", "--rounds", "3", "--interval", "50")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        writes = [line for line in probe.lines + probe.errors if line.startswith(f"write {first}=4660 ")]
        self.assertEqual(len(writes), 1, probe.transcript())
        self.assertIn("status 1, confirmed", writes[0])
        rows = [re.match(rf"^({LINE_TIME}) (?:slave|unit) {self.unit()} round (\d+): (.*)$", line) for line in probe.lines]
        rows = [m for m in rows if m]
        self.assertEqual([int(m.group(2)) for m in rows], [1, 2, 3], probe.transcript())
        for m in rows:
            self.assertEqual(m.group(3), f"{first}=4660 {first + 1}={self.measure[21]}")
        times = [m.group(1) for m in rows]
        self.assertEqual(times, sorted(times))
        # --json: an object a round, with its time and number.
        probe = self.probe("--read", f"{first}:1", "--rounds", "2", "--interval", "0", "--json")
        self.assertEqual(probe.finish(), 0, probe.transcript())
        objects = [json.loads(line) for line in probe.lines]
        self.assertEqual([o["round"] for o in objects], [1, 2])
        self.assertTrue(all(re.fullmatch(LINE_TIME, o["time"]) for o in objects), objects)

    def test_values_of_every_type_in_every_order(self):
        # Decoded here on their own terms: the words as the meter holds them,
        # put in ABCD... order by the swaps each order names.
        first = MEASURE + 30
        words = self.measure[30:38]

        def ordered(group, order):
            out = [((w & 0xFF) << 8) | (w >> 8) for w in group] if order in ("BADC", "DCBA") else list(group)
            return out[::-1] if order in ("CDAB", "DCBA") else out

        formats = {"u32": ">I", "s32": ">i", "f32": ">f", "u64": ">Q", "s64": ">q", "f64": ">d"}
        for kind, fmt in formats.items():
            size = struct.calcsize(fmt) // 2
            for order in ("ABCD", "CDAB", "BADC", "DCBA"):
                with self.subTest(type=kind, order=order):
                    probe = self.probe("--read", f"{first}:8", "--type", kind, "--order", order, "--json")
                    self.assertEqual(probe.finish(), 0, probe.transcript())
                    (got,) = [json.loads(line) for line in probe.lines]
                    self.assertEqual((got["type"], got["order"]), (kind, order))
                    expected = []
                    for at in range(0, 8, size):
                        raw = struct.pack(">" + "H" * size, *ordered(words[at : at + size], order))
                        (value,) = struct.unpack(fmt, raw)
                        if kind == "f32":
                            value = float9(value)
                        elif kind == "f64" and (value != value or value in (float("inf"), float("-inf"))):
                            value = None
                        expected.append((first + at, value))
                    self.assertEqual([(v["address"], v["value"]) for v in got["values"]], expected)

    def test_a_typed_write_lands_in_its_order(self):
        # 230.5 is 0x43668000; -2 as s32 0xFFFFFFFE; written with function 16
        # and read back as the meter holds it, then as the type.
        first = MEASURE + 24
        cases = (("f32:230.5", "ABCD", [0x4366, 0x8000]), ("f32:230.5", "CDAB", [0x8000, 0x4366]),
                 ("f32:230.5", "BADC", [0x6643, 0x0080]), ("f32:230.5", "DCBA", [0x0080, 0x6643]),
                 ("s32:-2", "CDAB", [0xFFFE, 0xFFFF]))
        for value, order, held in cases:
            with self.subTest(value=value, order=order):
                probe = self.probe("--order", order, "--write", f"{first}={value}", "--read", f"{first}:2", "--json")
                self.assertEqual(probe.finish(), 0, probe.transcript())
                (got,) = [json.loads(line) for line in probe.lines]
                self.assertEqual([r["unsigned"] for r in got["registers"]], held)
                probe = self.probe("--order", order, "--read", f"{first}:2", "--type", value.split(":")[0])
                self.assertEqual(probe.finish(), 0, probe.transcript())
                self.assertIn(f"{first} 0x{held[0]:04X}{held[1]:04X} {value.split(':')[1]}",
                              [" ".join(line.split()) for line in probe.lines])

    def test_coils_and_discrete_inputs(self):
        # The peer's coils: every third on; its discrete inputs: every odd one.
        for option, function, on in (("--coils", 1, coil_on), ("--discrete", 2, input_on)):
            with self.subTest(option=option):
                first, count = 5, 21
                probe = self.probe("--read", f"{first}:{count}", option)
                self.assertEqual(probe.finish(), 0, probe.transcript())
                kind = "coils" if function == 1 else "discrete inputs"
                words = "read coils" if function == 1 else "read inputs"  # as the link names the request
                self.assertIn(f"read {count} {kind} at {first} from unit {self.unit()}:", probe.lines)
                rows = [line.split() for line in probe.lines if re.match(r"^ +\d+ +[01]( [01])*$", line)]
                self.assertEqual([int(row[0]) for row in rows], [5, 13, 21])
                shown = [int(bit) for row in rows for bit in row[1:]]
                self.assertEqual(shown, [int(on(first + i)) for i in range(count)], probe.transcript())
                # One read of 200, and --json's bits.
                probe = self.probe("--read", "0:200", option, "--json")
                self.assertEqual(probe.finish(), 0, probe.transcript())
                (got,) = [json.loads(line) for line in probe.lines]
                self.assertEqual((got["function"], got["address"], got["count"]), (function, 0, 200))
                self.assertEqual(got["bits"], [int(on(i)) for i in range(200)])
                # Past the peer's 200 bits: its refusal, in the link's words.
                probe = self.probe("--read", "190:20", option)
                self.assertEqual(probe.finish(), 6, probe.transcript())
                self.assertIn(f"{words} 20 at 190: the meter refused the read: exception 2", probe.errors[-1])

    def test_refusals_and_limits(self):
        cases = [
            (["--read", "5590:20"], 6, "the meter refused the read: exception 2, illegal data address"),
            (["--read", "5505:126"], 2, "one Modbus read takes 1 to 125"),
            (["--read", "5505:0"], 2, "one Modbus read takes 1 to 125"),
            (["--read", "65535:2"], 2, "run past the last address"),
            (["--read", "x"], 2, "--read"),
            (["--input"], 2, "--input, --coils and --discrete go with --read"),
            (["--read", "5505", "--view", "phases"], 2, "polls nothing"),
            (["--read", "5505:3", "--type", "f32"], 2, "--type f32 takes 2 registers a value"),
            (["--type", "f32"], 2, "--type goes with --read"),
            (["--read", "0:2001", "--coils"], 2, "one Modbus read takes 1 to 2000"),
            (["--read", "0:2", "--coils", "--discrete"], 2, "exclude each other"),
            (["--read", "0:2", "--coils", "--type", "u32"], 2, "--coils and --discrete read bits"),
            (["--coils"], 2, "go with --read"),
            (["--read", "5505:2", "--type", "float"], 2, "expected one of u16, s16"),
            (["--read", "5505:2", "--order", "ABDC"], 2, "expected one of ABCD, CDAB, BADC, DCBA"),
            (["--write", "5505=f32:x"], 2, "'x' is no f32 value"),
            (["--read", "5505", "--no-poll", "--write", "5505=1"], 2, "polls nothing"),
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
