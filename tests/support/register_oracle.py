# SPDX-License-Identifier: Apache-2.0
"""The tests' register map, tests/data/register_map.tsv, for the scripts:
what the end-to-end tests, the golden-file script and the benchmarks expect
the snapshot to hold, worked out from the map's own rows and not from the
driver's table. The C++ side reads the same file (register_oracle.h).

A script elsewhere in the tree imports it after putting this folder on its
path:  sys.path.insert(0, os.path.join(<tree>, "tests", "support"))
"""
import collections
import os
import re
import struct

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "register_map.tsv")

Row = collections.namedtuple("Row", "id block word raw divisor key meaning")

ID_FORMAT = re.compile(r"^[a-z][a-z0-9_]*$")


def _number(text):
    return None if text == "-" else int(text)


def _rows():
    with open(PATH, encoding="utf-8") as source:
        for line in source:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 7:
                raise ValueError(f"{PATH}: a row needs seven tab-separated fields: {line}")
            ident, block, word, raw, divisor, key, meaning = fields
            if not ID_FORMAT.match(ident):
                raise ValueError(f"{PATH}: an id is lower-case ASCII, digits and underscores: {line}")
            yield Row(ident, block, _number(word), raw, _number(divisor), key, meaning)


_ALL = list(_rows())
# The members decoded from registers, in the driver's build order.
REGISTERS = [row for row in _ALL if row.block != "update_time"]
# The snapshot's one text member, the round's update time.
UPDATE_TIME = next(row for row in _ALL if row.block == "update_time")
KEYS = [row.key for row in REGISTERS] + [UPDATE_TIME.key]
MEANINGS = {row.key: row.meaning for row in _ALL}
KEY_OF = {row.meaning: row.key for row in _ALL}
assert len(KEY_OF) == len(_ALL), "two members share a meaning"
# Members by their stable id, and the key of each id.
BY_ID = {row.id: row for row in _ALL}
assert len(BY_ID) == len(_ALL), "two members share an id"
KEY = {row.id: row.key for row in _ALL}


def f32(value):
    """The value rounded to single precision."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def value(row, measure, energy):
    """What a register member must read for these blocks (64 and 8 words):
    16-bit registers as a float, divided in single precision (one rounding of
    the double quotient of two floats is the float quotient: a double carries
    more than twice a float's precision); energies as the exact signed pair
    over their divisor."""
    if row.raw == "u16":
        raw = f32(float(measure[row.word]))
        return raw if row.divisor == 1 else f32(raw / f32(float(row.divisor)))
    count = (energy[row.word] << 16) | energy[row.word + 1]
    if count >= 1 << 31:
        count -= 1 << 32
    return count / row.divisor


def expected_snapshot(measure, energy):
    """Every register member, by key, as the driver must publish it."""
    return {row.key: value(row, measure, energy) for row in REGISTERS}


def update_time_text(year, month, day, hour, minute, second):
    """Plain decimal fields: 7 May 2024 09:03:01 is "2024-5-7 9:3:1"."""
    return f"{year}-{month}-{day} {hour}:{minute}:{second}"
