#!/usr/bin/env python3
"""Writes the seed corpus of snapshot_text_fuzzer: rounds whose registers give
the edge values of the number text (0, 65535 / 1000, 2^24 + 1 tenths, the most
negative energy, -0.1) and client edits through the 803 address of every kind
the fuzzer knows, encoded as snapshot_text_fuzzer.cpp reads them: one byte an
operation, operands after it, numbers little-endian. Run it again whenever that
decoding changes:  fuzz/make_snapshot_seeds.py fuzz/corpus/snapshot_text
"""
import os
import struct
import sys

ROUND, SET, REMOVE, EMPTY, TEXT = range(5)
ARRAY, NESTED, SCALAR = 0, 1, 2
RAW, EDGE, INT64, UINT64, BOOL, NULL, STRING, MILLI, TENTHS, WHOLE, OBJECT = range(11)
EDGES = 21  # entries of the fuzzer's edge table
KEYS = 37  # the snapshot's keys


class Session:
    def __init__(self):
        self.data = bytearray()

    def round(self, measure, energy):
        assert len(measure) == 64 and len(energy) == 8
        self.data += bytes([ROUND]) + struct.pack("<72H", *[w & 0xFFFF for w in measure + energy])

    def key(self, key):
        if isinstance(key, int):
            self.data += bytes([key])
        else:
            raw = key.encode() if isinstance(key, str) else key
            self.data += bytes([255, len(raw)]) + raw

    def scalar(self, kind, *operands):
        self.data += bytes([kind])
        if kind == RAW:
            self.data += struct.pack("<d", operands[0])
        elif kind in (EDGE, BOOL):
            self.data += bytes([operands[0]])
        elif kind == INT64:
            self.data += struct.pack("<q", operands[0])
        elif kind == UINT64:
            self.data += struct.pack("<Q", operands[0])
        elif kind == STRING:
            raw = operands[0].encode() if isinstance(operands[0], str) else operands[0]
            self.data += struct.pack("<H", len(raw)) + raw
        elif kind == MILLI:
            self.data += struct.pack("<H", operands[0])
        elif kind == TENTHS:
            self.data += struct.pack("<i", operands[0])
        elif kind == WHOLE:
            self.data += struct.pack("<qB", operands[0], operands[1])

    def set(self, key, kind, *operands, shape=SCALAR, inner_key=0):
        self.data += bytes([SET])
        self.key(key)
        self.data += bytes([shape])
        if shape == NESTED:
            self.key(inner_key)
        self.scalar(kind, *operands)

    def remove(self, key):
        self.data += bytes([REMOVE])
        self.key(key)

    def empty(self, to_null):
        self.data += bytes([EMPTY, 0 if to_null else 1])

    def text(self):
        self.data += bytes([TEXT])


def seeds():
    s = {}

    x = Session()
    x.text()  # before any round: the null snapshot
    x.round([0] * 64, [0] * 8)
    x.round([65535] * 64, [0x0100, 0x0001, 0x8000, 0x0000, 0xFFFF, 0xFFFF, 0x7FFF, 0xFFFF])
    x.round([(2301 + 37 * i) for i in range(64)], [0x0012, 0x3456, 0, 0x0789, 0x0003, 0xABCD, 0, 0x0042])
    s["edge_rounds"] = x

    x = Session()
    x.round([1234] * 64, [0, 123, 0, 0, 0, 0, 0, 0])
    for edge in range(EDGES):
        x.set(edge % KEYS, EDGE, edge)
    s["edge_values"] = x

    x = Session()
    x.round([230] * 64, [0, 1] * 4)
    x.set(0, RAW, -0.0)
    x.set(1, INT64, -(1 << 63))
    x.set(2, UINT64, (1 << 64) - 1)
    x.set(3, BOOL, 1)
    x.set(4, NULL)
    x.set(5, STRING, "2024-5-7 9:3:1")
    x.set(6, STRING, b'q"b\\c\n\t\x01\x7f\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xed\xa0\x80\xff')
    x.set(7, STRING, b"a\x00b")
    x.set(8, MILLI, 65535)
    x.set(9, TENTHS, -(1 << 31))
    x.set(10, TENTHS, (1 << 24) + 1)
    x.set(11, WHOLE, (1 << 62) + 12345, 3)
    x.set(12, OBJECT)
    s["edits_of_every_type"] = x

    x = Session()
    x.round([100 + i for i in range(64)], [0, 5] * 4)
    x.set("zzz", RAW, 1.5)
    x.set("0", RAW, 2.5)
    x.set(b"\xff", RAW, 3.5)
    x.remove(0)
    x.remove(36)
    x.remove("zzz")
    x.round([200 + i for i in range(64)], [0, 6] * 4)
    x.empty(to_null=False)
    x.text()
    x.round([300 + i for i in range(64)], [0, 7] * 4)
    x.empty(to_null=True)
    x.round([400 + i for i in range(64)], [0, 8] * 4)
    s["unknown_and_removed_keys"] = x

    x = Session()
    x.round([1] * 64, [0] * 8)
    x.set(3, RAW, 0.5, shape=ARRAY)
    x.set(4, RAW, 0.25, shape=NESTED, inner_key=4)
    x.set(5, STRING, "x" * 5000)
    x.set(6, RAW, float("nan"))
    x.set(7, RAW, float("inf"))
    x.set(8, RAW, float("-inf"))
    x.round([2] * 64, [0] * 8)
    s["nested_long_and_not_finite"] = x
    return s


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "snapshot_text")
    os.makedirs(out, exist_ok=True)
    for name, session in seeds().items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(session.data)


if __name__ == "__main__":
    main()
