#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the golden files of the target checks from the tests' register map
(tests/data/register_map.tsv, through tests/support/register_oracle.py),
independently of the driver: the record as published (hex, one field a line)
and the 801 snapshot text as JsonCpp's FastWriter prints it.

The values are the oracle's (16-bit registers through float32, energies as
the exact signed count over 10). Doubles are printed with 17 significant
digits, ".0" added to integral ones; keys sorted by their UTF-8 bytes;
non-ASCII characters escaped as \\uXXXX.

Usage: tests/target/golden.py   (rewrites the files next to this script)
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import register_oracle  # noqa: E402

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
    members = {key: number(value) for key, value in register_oracle.expected_snapshot(MEASURE, ENERGY).items()}
    members[register_oracle.UPDATE_TIME.key] = quoted(register_oracle.update_time_text(*CALENDAR))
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
