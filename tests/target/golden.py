#!/usr/bin/env python3
"""Writes the golden files of the target checks from the meter's register map,
independently of the driver: the record as published (hex, one field a line)
and the 801 snapshot text as JsonCpp's FastWriter prints it.

16-bit members: the register as a float32, powers and demands divided by 1000
in float32, then widened to double. Energies: two registers, high first, a
signed 32-bit count of tenths, divided by 10 in double precision. Doubles are
printed with 17 significant digits, ".0" added to integral ones; keys sorted
by their UTF-8 bytes; non-ASCII characters escaped as \\uXXXX.

Usage: tests/target/golden.py   (rewrites the files next to this script)
"""
import os
import struct

DEVICE_ID = 0xA1B2C3D4
CALENDAR = (2026, 12, 18, 7, 5, 9)  # year, month, day, hour, minute, second

MEASURE = [
    2305, 2299, 65535, 0, 3993, 4001, 1, 32768,          # voltages
    1234, 999, 12345, 54321,                             # currents
    1234, 65535, 1, 999, 1001, 33333, 7, 100,            # active, reactive powers
    4097, 65534, 12289, 500,                             # apparent powers
    1000, 999, 0, 981,                                   # power factors
    5000, 17,                                            # frequency, neutral current
    1234, 2047,                                          # demands
] + [0xA000 + i for i in range(32, 64)]                 # read, not decoded
ENERGY = [0x1234, 0x5678, 0x0100, 0x0001, 0x8000, 0x0000, 0xFFFF, 0xFFFF]

# (key, measure word or energy high word, kind)
MEMBERS = [
    ("A相电压", 0, "u16"), ("B相电压", 1, "u16"), ("C相电压", 2, "u16"),
    ("平均相电压", 3, "u16"), ("AB线电压", 4, "u16"), ("BC线电压", 5, "u16"),
    ("CA线电压", 6, "u16"), ("平均线电压", 7, "u16"), ("A相电流", 8, "u16"),
    ("B相电流", 9, "u16"), ("C相电流", 10, "u16"), ("平均相电流", 11, "u16"),
    ("A相有功功率", 12, "milli"), ("B相有功功率", 13, "milli"),
    ("C相有功功率", 14, "milli"), ("三相相有功功率", 15, "milli"),
    ("A相无功功率", 16, "milli"), ("B相无功功率", 17, "milli"),
    ("C相无功功率", 18, "milli"), ("三相无功功率", 19, "milli"),
    ("A相视在功率", 20, "milli"), ("B相视在功率", 21, "milli"),
    ("C相视在功率", 22, "milli"), ("三相视在功率", 23, "milli"),
    ("A相功率因数", 24, "u16"), ("B相功率因数", 25, "u16"),
    ("C相功率因数", 26, "u16"), ("总功率因数", 27, "u16"), ("频率", 28, "u16"),
    ("计算中性线电流 Inc", 29, "u16"), ("总有功功率实时需量", 30, "milli"),
    ("总有功功率预测需量", 31, "milli"),
    ("正向有功电能", 0, "energy"), ("反向有功电能", 2, "energy"),
    ("正向无功电能", 4, "energy"), ("反向无功电能", 6, "energy"),
]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def value(word, kind):
    if kind == "u16":
        return f32(float(MEASURE[word]))
    if kind == "milli":
        # One rounding to float32 of the double quotient equals the float32
        # division: a double carries more than twice float32's precision.
        return f32(f32(float(MEASURE[word])) / f32(1000.0))
    count = (ENERGY[word] << 16) | ENERGY[word + 1]
    if count >= 1 << 31:
        count -= 1 << 32
    return count / 10.0


def number(x):
    text = "%.17g" % x
    if "." not in text and "e" not in text:
        text += ".0"
    return text


def quoted(text):
    out = []
    for ch in text:
        if ch == '"' or ch == "\\":
            out.append("\\" + ch)
        elif 0x20 <= ord(ch) < 0x80:
            out.append(ch)
        else:
            out.append("\\u%04x" % ord(ch))
    return '"' + "".join(out) + '"'


def snapshot_text():
    members = {key: number(value(word, kind)) for key, word, kind in MEMBERS}
    y, mo, d, h, mi, s = CALENDAR
    members["更新时间"] = quoted("%d-%d-%d %d:%d:%d" % (y, mo, d, h, mi, s))
    keys = sorted(members, key=lambda k: k.encode("utf-8"))
    return "{" + ",".join(quoted(k) + ":" + members[k] for k in keys) + "}\n"


def record_text():
    def hexwords(words):
        return " ".join(struct.pack("<H", w).hex() for w in words)

    lines = ["# The published record, 155 bytes in order; '#' starts a comment."]
    lines.append("# id (offset 0)")
    lines.append(struct.pack("<I", DEVICE_ID).hex())
    for start in range(0, 64, 8):
        lines.append("# measure words %d-%d (offset %d)" % (start, start + 7, 4 + 2 * start))
        lines.append(hexwords(MEASURE[start:start + 8]))
    lines.append("# energy words 0-7 (offset 132)")
    lines.append(hexwords(ENERGY))
    lines.append("# update_time: year, month, day, hour, minute, second (offset 148)")
    y, mo, d, h, mi, s = CALENDAR
    lines.append(struct.pack("<HBBBBB", y, mo, d, h, mi, s).hex())
    return "\n".join(lines) + "\n"


def main():
    assert len(MEASURE) == 64 and len(ENERGY) == 8
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "golden_snapshot.json"), "w", encoding="ascii", newline="") as f:
        f.write(snapshot_text())
    with open(os.path.join(here, "golden_record.hex"), "w", encoding="ascii", newline="") as f:
        f.write(record_text())


if __name__ == "__main__":
    main()
