#!/usr/bin/env python3
"""Writes the seed corpus of link_round_fuzzer: sessions of a few polling
rounds on each framing in which one request meets each misbehaviour of the
meter (and each wrong field), the others fair; and long fair sessions.
Encoded the way the fuzzer's FuzzedDataProvider decodes them: numbers from
the end of the input, garbage bytes from the front. Run it again whenever the
decoding in fuzzed_meter.cpp or link_round_fuzzer.cpp changes:
    fuzz/make_link_seeds.py fuzz/corpus/link_round
"""
import os
import sys

# As in fuzzed_meter.h.
ACTS = ["fair", "drip_late", "silent", "late", "corrupt", "prefix", "suffix", "twice", "noise", "exception", "hang_up"]
FIELDS = ["unit", "transaction", "protocol", "length", "function", "byte_count", "crc", "truncate"]
MAX_ROUNDS = 6


class Input:
    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the provider takes them

    def number(self, value, low, high):
        # One byte: every range the fuzzer asks for is below 256.
        assert 0 <= value - low <= high - low < 256
        self.back.append(value - low)

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


def session(rtu, rounds, actions):
    """actions: (act, field, pieces, value, garbage) for the first requests."""
    s = Input()
    s.number(1 if rtu else 0, 0, 255)
    s.number(rounds, 1, MAX_ROUNDS)
    for act, field, pieces, value, garbage in actions:
        s.number(ACTS.index(act), 0, len(ACTS) - 1)
        s.number(FIELDS.index(field), 0, len(FIELDS) - 1)
        s.number(pieces, 1, 3)
        s.number(value, 0, 255)
        s.number(len(garbage), 0, 12)
        s.front += bytes(garbage)
    return s


def fair(pieces=1):
    return ("fair", "unit", pieces, 0, b"")


def seeds():
    out = {}
    for rtu in (False, True):
        framing = "rtu" if rtu else "tcp"
        out[f"{framing}_fair_rounds"] = session(rtu, MAX_ROUNDS, [fair(1 + i % 3) for i in range(2 * MAX_ROUNDS)])
        for act in ACTS[1:]:
            garbage = bytes([0x01, 0x03, 0x80, 0xFF, 0x00]) if act in ("prefix", "suffix", "noise") else b""
            for at in (0, 1):  # on the measurement read, on the energy read
                actions = [fair()] * at + [(act, "unit", 2, 4, garbage)] + [fair()] * (5 - at)
                out[f"{framing}_{act}_at_{at + 1}"] = session(rtu, 3, actions)
        for field in FIELDS:
            out[f"{framing}_corrupt_{field}"] = session(rtu, 2, [("corrupt", field, 1, 7, b"")] + [fair()] * 3)
    return out


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "link_round")
    os.makedirs(target, exist_ok=True)
    for name, s in seeds().items():
        with open(os.path.join(target, name), "wb") as f:
            f.write(s.data())


if __name__ == "__main__":
    main()
