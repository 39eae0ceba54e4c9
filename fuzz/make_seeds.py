#!/usr/bin/env python3
"""Writes the seed corpus of device_ops_fuzzer: short sessions a host really
runs (settings, rounds, restores, writes and their answers, snapshot reads at
the edges of the buffer size), hostile ones (JSON nested around and past the
reader's limit, "nan" and "inf" texts, the host's own fields and calendar set
to any time), encoded the way the fuzzer's FuzzedDataProvider
decodes them. Numbers are taken from the end of the input, texts and byte
blocks from the front. Run it again whenever the decoding in
device_ops_fuzzer.cpp changes:  fuzz/make_seeds.py fuzz/corpus/device_ops
"""
import json
import os
import struct
import sys

# Operation numbers and value tables, as in device_ops_fuzzer.cpp.
INIT, LOAD, REFRESH, PAYLOAD, CONTROL, GET_VALUE, ROUND, CHECKS, FAULTS, FAIL = 0, 1, 2, 3, 4, 6, 7, 8, 9, 10
HOST_FIELDS, CALENDAR, DEEP_SIGNAL, DEEP_SETTINGS = 11, 12, 13, 14
LAST_OP = 14
NESTING_EDGES = [998, 999, 1000, 1001, 1002]
ARRAYS, OBJECTS, MIXED = 0, 1, 2
# Where deep settings go: the whole settings, "appSetting", "b_mode".
TOP, APP_SETTING, B_MODE = 0, 1, 2
# How host_fields sets last_update.
AGE_NEAR, AGE_WIDE, NOT_A_TIME, POS_INFIN, NEG_INFIN = 0, 1, 2, 3, 4
STATES = [11, 12, 206, 210, 310, 320, 0, -1]
CODES = [206, 210, 310, 320, 801, 803, 0, 802, 804, -1, 205, 211]
HOST_OPS = ["SendSP", "Reset", "CheckAOReport", "CheckThreshold", "DoBatchCheckThreshold", "SaveDeviceHistory",
            "RefreshStatus", "OpenPort", "InitSetting", "modbus_read_registers", "modbus_write_register",
            "modbus_write_registers"]


class Input:
    """The two ends of one fuzz input, in the order the provider consumes them."""

    def __init__(self, device_id=1):
        self.front = bytearray()
        self.back = bytearray()  # in consumption order; reversed onto the end
        self.integral(device_id, 0, 0xFFFFFFFF)

    def integral(self, value, low, high):
        span = high - low
        offset = value - low
        assert 0 <= offset <= span
        chunk = []
        shift = 0
        while shift < 64 and (span >> shift) > 0:
            chunk.append(0)
            shift += 8
        # The first byte taken is the most significant.
        for i in range(len(chunk)):
            chunk[len(chunk) - 1 - i] = (offset >> (8 * i)) & 0xFF
        self.back += bytes(chunk)

    def boolean(self, value):
        self.integral(1 if value else 0, 0, 255)

    def u16(self, value):
        self.integral(value & 0xFFFF, 0, 0xFFFF)

    def int32(self, value):
        self.integral(value, -(1 << 31), (1 << 31) - 1)

    def pick(self, table, value):
        self.integral(table.index(value), 0, len(table) - 1)

    def text(self, value):
        raw = value.encode() if isinstance(value, str) else bytes(value)
        self.front += raw.replace(b"\\", b"\\\\") + b"\\E"

    def block(self, raw):
        self.front += bytes(raw)

    def op(self, number):
        self.integral(number, 0, LAST_OP)

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))

    # Operations of the session.

    def init_setting(self, settings):
        self.op(INIT)
        self.text(settings if isinstance(settings, str) else json.dumps(settings))

    def load(self, record, length=None, as_text=False, offset=1):
        length = len(record) if length is None else length
        self.op(LOAD)
        if 153 <= length <= 157:
            self.boolean(True)
            self.integral(length - 155, -2, 2)
        else:
            self.boolean(False)
            self.integral(length, -16, 400)
        self.boolean(as_text)
        self.integral(offset, 0, 3)
        self.block(record[: max(length, 0)])
        if not as_text and length == 0:
            self.boolean(True)  # a null pointer with length 0

    def refresh(self):
        self.op(REFRESH)

    def answer(self, words, state=None, kind=2):
        self.op(PAYLOAD)
        self.boolean(state is not None)
        if state is not None:
            self.boolean(state in STATES)
            if state in STATES:
                self.pick(STATES, state)
            else:
                self.int32(state)
        self.integral(kind, 0, 3)
        self.integral(len(words), 0, 300)
        for word in words:
            self.u16(word)

    def control(self, code, payload=b"", in_len=None, out_len=4, null_in=False, exact_delta=None):
        in_len = len(payload) if in_len is None else in_len
        self.op(CONTROL)
        self.boolean(code in CODES)
        if code in CODES:
            self.pick(CODES, code)
        else:
            self.int32(code)
        self.integral(in_len, -8, 600)
        self.integral(0, 0, 2)  # no bytes beyond in_len
        self.integral(1, 0, 1)  # unaligned
        self.block(payload[: max(in_len, 0)].ljust(max(in_len, 0), b"\0"))
        self.integral(0 if null_in else 1, 0, 15)
        if exact_delta is not None:
            self.integral(0, 0, 3)  # relative to the last 801 text
            self.integral(exact_delta, -2, 2)
        elif -2 <= out_len <= 10:
            self.integral(1, 0, 3)
            self.integral(out_len, -2, 10)
        else:
            self.integral(2, 0, 3)
            self.integral(out_len, -16, 8192)
        self.integral(1, 0, 3)  # unaligned output

    def get_value(self, index=0, name="A相电压"):
        self.op(GET_VALUE)
        self.integral(index, 0, 0xFFFFFFFF)
        self.text(name)

    def round(self, measure, energy):
        self.op(ROUND)
        for word in measure:
            self.u16(word)
        for word in energy:
            self.u16(word)

    def checks(self, names, batch, batch_result):
        self.op(CHECKS)
        self.integral(len(names), 0, 4)
        for name, has_value, report in names:
            self.text(name)
            self.boolean(has_value)
            if has_value:
                self.boolean(True)
                self.integral(0, 0, 0xFFFFFFFF)
            self.boolean(report)
        self.integral(batch, 0, 3)
        self.boolean(batch_result)

    def host_fields(self, status=None, age=None, kind=AGE_NEAR):
        """status None leaves data_status, age None (with AGE_*) last_update."""
        self.op(HOST_FIELDS)
        self.boolean(status is not None)
        small = status in (None, 0, 1)
        self.boolean(small)
        if small:
            self.boolean(bool(status))
        else:
            self.integral(status, 0, 255)
        self.boolean(age is not None or kind not in (AGE_NEAR, AGE_WIDE))
        self.integral(kind, 0, 4)
        if kind == AGE_NEAR:
            self.integral(age or 0, -120, 7200)
        elif kind == AGE_WIDE:
            self.integral(age or 0, -1000000000, 1000000000)

    def calendar(self, fields=None):
        self.op(CALENDAR)
        self.boolean(fields is None)
        if fields is not None:
            year, month, day, hour, minute, second = fields
            self.integral(year, 0, 0xFFFF)
            for value in (month, day, hour, minute, second):
                self.integral(value, 0, 255)

    def _nesting(self, levels, most):
        self.integral(0, 0, 31)  # the one deep step of the session
        if levels in NESTING_EDGES:
            self.integral(1, 0, 7)
            self.pick(NESTING_EDGES, levels)
        elif levels <= 1100:
            self.integral(4, 0, 7)
            self.integral(levels, 0, 1100)
        else:
            self.integral(0, 0, 7)
            self.integral(levels, 0, most)

    def deep_signal(self, levels, style=ARRAYS, closed=True):
        self.op(DEEP_SIGNAL)
        self._nesting(levels, 100000)
        self.integral(style, 0, 2)
        self.boolean(closed)

    def deep_settings(self, levels, style=ARRAYS, where=B_MODE):
        self.op(DEEP_SETTINGS)
        self._nesting(levels, 2000)
        self.integral(style, 0, 2)
        self.integral(where, 0, 2)

    def fault(self, host_op):
        self.op(FAULTS)
        self.pick(HOST_OPS, host_op)

    def fail(self):
        self.op(FAIL)


def words(first, count=64):
    return [(first + i) & 0xFFFF for i in range(count)]


def record(device_id=7, base=100):
    raw = struct.pack("<I", device_id) + struct.pack("<64H", *words(base)) + struct.pack("<8H", *words(base, 8))
    return raw + struct.pack("<HBBBBB", 2024, 5, 7, 9, 3, 1)


def regs(*values):
    return b"".join(struct.pack("<H", v & 0xFFFF) for v in values)


def seeds():
    s = {}

    x = Input(0x01020304)
    x.init_setting({"appSetting": {"b_mode": 2}})
    x.round(words(230), [0, 123, 0x8000, 0, 0x0100, 1, 0xFFFF, 0xFFFF])
    x.control(801, out_len=0)
    x.control(801, exact_delta=0)
    x.control(803, out_len=8)
    x.control(0, out_len=4)
    x.get_value()
    s["round_and_snapshot"] = x

    x = Input(9)
    for settings in ['{"appSetting":{"b_mode":[1]}}', "[1,2]", '{"appSetting":"x"}', '{"appSetting":{"b_mode":true}}',
                     '{"appSetting":{"b_mode":1e400}}', '{"appSetting":{"b_mode":"-2147483649"}}', "7", "{"]:
        x.init_setting(settings)
    s["settings_of_every_type"] = x

    x = Input(3)
    x.get_value()
    x.load(record(), 155)
    x.load(record()[:154], 154)
    x.load(record() + b"\0", 156, as_text=True)
    x.load(b"", 0)
    x.load(b"", -1)
    x.load(record(), 155, as_text=True)
    x.control(801, out_len=0)
    x.control(801, exact_delta=0)
    x.control(801, exact_delta=-1)
    s["restore_lengths"] = x

    x = Input(4)
    x.control(206, regs(5505, 42))
    x.answer([42])
    x.control(0, out_len=4)
    x.control(206, regs(5505, 42))
    x.answer([41])
    x.control(-1, out_len=3)
    x.control(206, regs(5505), in_len=3)
    x.control(206, regs(5505, 1), null_in=True)
    s["write_one"] = x

    x = Input(5)
    x.control(210, regs(5505, 1, 2, 3))
    x.answer([16, 3])
    x.control(802, out_len=4)
    x.control(210, regs(5505) + b"\1", in_len=3)
    x.answer([16, 0])
    x.control(210, b"\1", in_len=1)
    x.control(210, regs(5505, *range(200)))
    x.answer([16, 7])
    x.control(804, out_len=4)
    s["write_many"] = x

    x = Input(6)
    x.control(310, b'{"signal_id":3}')
    x.control(310, b"{not json")
    x.control(310, b"", in_len=-3)
    x.control(310, b"12345", null_in=True)
    x.control(320)
    x.control(0, out_len=4)
    s["signal_and_command"] = x

    x = Input(7)
    x.answer(words(1, 8), state=12)
    x.answer([], state=11)
    x.answer(words(5, 3), state=12)
    x.answer(words(9, 70), state=320)
    x.answer(words(9, 2), state=123456)
    x.refresh()
    x.answer(words(500, 256), kind=3)
    x.answer(words(600, 300), kind=0)
    x.control(801, out_len=4096)
    s["answers_in_any_state"] = x

    x = Input(8)
    x.checks([("a", True, True), ("b", False, False), ("a", True, False)], 2, True)
    x.round(words(1), words(2, 8))
    x.fault("SendSP")
    x.round(words(3), words(4, 8))
    x.fault("SendSP")
    x.fault("RefreshStatus")
    x.refresh()
    x.fault("RefreshStatus")
    x.fault("OpenPort")
    x.control(206, regs(1, 2))
    x.fault("OpenPort")
    x.fail()
    x.control(801, out_len=4096)
    s["host_checks_and_failures"] = x

    x = Input(10)
    x.round(words(65535), words(0xFFFF, 8))
    x.control(801, out_len=0)
    for delta in (-2, -1, 0, 1, 2):
        x.control(801, exact_delta=delta)
    x.control(801, out_len=-1)
    x.control(803, out_len=7)
    x.control(803, out_len=-5)
    s["snapshot_buffer_edges"] = x

    x = Input(11)
    x.round(words(1), words(1, 8))
    x.control(801, out_len=4096)
    x.round(words(2), words(2, 8))
    x.control(801, out_len=4096)
    x.refresh()
    x.answer(words(3))
    x.control(801, out_len=4096)
    x.answer(words(3, 8))
    x.control(801, out_len=4096)
    s["rounds_and_half_rounds"] = x

    # JSON nested around and past the reader's limit of 1000 levels: one deep
    # step a session, then the ordinary commands still work.
    for levels, style, closed in [(999, ARRAYS, True), (1000, OBJECTS, True), (1001, MIXED, True),
                                  (100000, ARRAYS, False), (100000, OBJECTS, True)]:
        x = Input(12)
        x.deep_signal(levels, style, closed)
        x.control(0, out_len=4)
        x.control(310, b'{"signal_id":1}')
        s["signal_nested_%d_%s" % (levels, ["arrays", "objects", "mixed"][style])] = x
    for levels, style, where in [(1001, ARRAYS, B_MODE), (1001, OBJECTS, APP_SETTING), (2000, MIXED, TOP)]:
        x = Input(13)
        x.deep_settings(levels, style, where)
        x.init_setting({"appSetting": {"b_mode": 3}})
        x.round(words(1), words(1, 8))
        s["settings_nested_%d_%s" % (levels, ["top", "app", "b_mode"][where])] = x
    x = Input(14)
    x.control(310, b"[" * 600)
    x.control(310, b'{"a":' * 120)
    x.init_setting('{"appSetting":{"b_mode":' + "[" * 200 + "]" * 200 + "}}")
    s["nested_texts_in_the_input"] = x

    # "nan" and "inf" where the meter reads numbers from text, and in 310.
    x = Input(15)
    for mode in ["nan", "NaN", "-nan", "inf", "-inf", "Infinity", "-Infinity", "1e999", "-1e999", "0x10"]:
        x.init_setting('{"appSetting":{"b_mode":"%s"}}' % mode)
    x.init_setting('{"appSetting":{"b_mode":1e999}}')
    x.init_setting('{"appSetting":{"b_mode":NaN}}')
    x.round(words(2), words(2, 8))
    x.control(801, out_len=4096)
    s["settings_nan_and_inf"] = x
    x = Input(16)
    for text in [b"[nan]", b'{"signal_id":NaN}', b"[Infinity]", b"[-inf]", b"[1e999]", b'{"signal_id":-1e999}']:
        x.control(310, text)
    x.control(0, out_len=4)
    s["signal_nan_and_inf"] = x

    # The host's own fields: the fuzzer's clock for the value query.
    x = Input(17)
    x.get_value()
    x.host_fields(status=1, age=0)
    x.get_value()
    x.host_fields(age=60)
    x.get_value()
    x.host_fields(age=61)
    x.get_value()
    x.host_fields(age=-30)
    x.get_value()
    x.host_fields(status=0)
    x.get_value()
    x.round(words(3), words(3, 8))
    x.get_value()
    x.host_fields(age=3600)
    x.get_value()
    x.host_fields(kind=NOT_A_TIME)
    x.get_value()
    x.host_fields(kind=POS_INFIN)
    x.get_value()
    x.host_fields(kind=NEG_INFIN)
    x.get_value()
    x.host_fields(age=-1000000000, kind=AGE_WIDE)
    x.get_value()
    x.host_fields(status=2, age=0)
    x.get_value()
    x.round(words(4), words(4, 8))
    x.get_value()
    s["host_fields_and_value_query"] = x

    # The host's calendar at its extremes, and what the snapshot says of it.
    x = Input(18)
    x.calendar((65535, 255, 255, 255, 255, 255))
    x.round(words(65000), words(0xFFF0, 8))
    x.control(801, out_len=4096)
    x.calendar((0, 0, 0, 0, 0, 0))
    x.load(record(), 155)
    x.control(803, out_len=8)
    x.control(801, out_len=4096)
    x.calendar()
    x.round(words(7), words(7, 8))
    x.control(801, out_len=4096)
    s["calendar_and_snapshot"] = x
    return s


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "device_ops")
    os.makedirs(out, exist_ok=True)
    for name, session in seeds().items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(session.data())


if __name__ == "__main__":
    main()
