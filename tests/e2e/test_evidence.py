#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""End-to-end: what a field session leaves behind, from the probe as a user
runs it.

Captures: the probe polls a meter that misbehaves on purpose (bad_meter.py:
a request unanswered, noise instead of an answer, an exception) over Modbus
TCP on 127.0.0.1 and RTU through a socat pty pair, with --capture and --debug
together. tshark decodes every request in the capture as Modbus with the
function, address and count the probe sent (its --debug trace says what it
sent) and every answer as the response to its request; the capture holds
exactly the frames the trace shows, each at the trace's time to the
microsecond, and what went wrong stays visible: the timeout as a note (TCP)
or an empty packet (RTU), the noise as bytes of their own. A scan is
captured too; an RTU capture of the probe's replays the same rounds.

The CSV log: a row a round, completed or failed, whose time, meter, round,
status and reason are those of the --json stream and of the probe's lines
(one clock, one formatter, the offset of the zone the probe runs in), whose
values are the 801 text's own digits; on disk as each round ends; appended
to under the same header, refused under another; files that cannot take rows
(a FIFO, a device, a folder, a full disk) end the run with one line and
exit 11, at once.
"""
import csv
import datetime
import io
import json
import os
import re
import signal
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    BAD_METER,
    DEADLINE,
    MEASURE,
    PROBE,
    PYTHON,
    SOCAT,
    PeerFixture,
    Proc,
    TcpTransport,
    register_oracle,
    register_set,
    round_lines,
    rounds,
    start_tcp_bad_meter,
)

TSHARK = "/usr/bin/tshark"
RTU_SETTING = 'uat:user_dlts:"User 0 (DLT=147)","mbrtu","0","","0",""'
# Rounds 1, 3 and 5 complete; round 2's measurement read goes unanswered,
# round 3's energy read gets noise, round 4's measurement read an exception.
PLAN = "ok,ok,silent,ok,noise:12,exception:2,ok,ok"
ROUNDS = 5
# Long enough that a fair answer is never late on a loaded machine.
TIMEOUT = "1000"
IDS = [row.id for row in register_oracle.REGISTERS] + [register_oracle.UPDATE_TIME.id]
KEY = register_oracle.KEY
CSV_HEADER = ["time", "meter", "round", "status", "reason"] + IDS
# A zone of the probe's own, with a half-hour offset and no tz database.
ZONE = {"TZ": "QRM-05:30"}

TRACE = re.compile(r"^(\d\d:\d\d:\d\d\.\d{6}) (open|close|tx|rx|discarded|timeout)(?: unit (\d+))?(?:: (.*))?$")
HEX = re.compile(r"^[0-9A-F]{2}$")


def trace_events(errors):
    """The --debug trace: (time, kind, unit, bytes, text) an event."""
    events = []
    for line in errors:
        m = TRACE.match(line)
        if not m:
            continue
        when, kind, unit, rest = m.group(1), m.group(2), m.group(3), m.group(4) or ""
        data = b""
        if kind in ("tx", "rx", "discarded"):
            words = rest.split(" ")
            hexes = [w for w in words if HEX.match(w)]
            data = bytes(int(h, 16) for h in hexes)
            rest = " ".join(words[len(hexes) :]).strip()
            rest = rest[1:-1] if rest.startswith("(") else rest
        events.append((when, kind, int(unit) if unit else None, data, rest))
    return events


def pcapng_packets(data):
    """(local time, link type, bytes, direction, comment) of each packet of a
    little-endian pcapng file of one interface with microsecond times, as the
    probe writes RTU captures: direction 1 inbound, 2 outbound, 0 none."""
    packets, at, linktype = [], 0, None
    while at < len(data):
        kind, total = struct.unpack("<II", data[at : at + 8])
        body = data[at + 8 : at + total - 4]
        if kind == 0x0A0D0D0A:
            assert struct.unpack("<I", body[:4])[0] == 0x1A2B3C4D, "not a little-endian pcapng"
        elif kind == 1:
            linktype = struct.unpack("<H", body[:2])[0]
        elif kind == 6:
            _, high, low, length, _ = struct.unpack("<IIIII", body[:20])
            ticks = (high << 32) | low
            when = time.strftime("%H:%M:%S", time.localtime(ticks // 1000000)) + f".{ticks % 1000000:06d}"
            frame = body[20 : 20 + length]
            options = body[20 + length + (-length % 4) :]
            direction, comment = 0, ""
            while len(options) >= 4:
                code, size = struct.unpack("<HH", options[:4])
                value = options[4 : 4 + size]
                if code == 0:
                    break
                if code == 2:
                    direction = struct.unpack("<I", value)[0] & 3
                elif code == 1:
                    comment = value.decode("utf-8")
                options = options[4 + size + (-size % 4) :]
            packets.append((when, linktype, frame, direction, comment))
        at += total
    return packets


def pcap_packets(path):
    """(local time as the trace writes it, link type, bytes) of each packet of
    a pcap file with microsecond times, or of a pcapng file (RTU), as the
    probe writes them."""
    with open(path, "rb") as source:
        data = source.read()
    if data[:4] == b"\x0a\x0d\x0d\x0a":
        return [packet[:3] for packet in pcapng_packets(data)]
    magic, _, _, _, _, _, linktype = struct.unpack("<IHHiIII", data[:24])
    assert magic == 0xA1B2C3D4, f"{path}: not a little-endian microsecond pcap"
    packets, at = [], 24
    while at < len(data):
        seconds, micros, length, _ = struct.unpack("<IIII", data[at : at + 16])
        when = time.strftime("%H:%M:%S", time.localtime(seconds)) + f".{micros:06d}"
        packets.append((when, linktype, data[at + 16 : at + 16 + length]))
        at += 16 + length
    return packets


def ipv4_payload(packet):
    """("tcp", source port, payload) or ("udp", source port, payload)."""
    header = (packet[0] & 0x0F) * 4
    protocol = packet[9]
    source_port = struct.unpack(">H", packet[header : header + 2])[0]
    if protocol == 6:
        offset = (packet[header + 12] >> 4) * 4
        return "tcp", source_port, packet[header + offset :]
    return "udp", source_port, packet[header + 8 :]


def request_fields(frame, tcp):
    """(function, address, count) of a read request's frame."""
    at = 7 if tcp else 1
    function, address, count = struct.unpack(">BHH", frame[at : at + 5])
    return function, address, count


def tshark_rows(path, options):
    """What tshark decodes of each frame: number, length, function, address,
    count, byte count, the request it answers, exception code, syslog text,
    info column."""
    command = [TSHARK, "-n", "-r", path, *options, "-T", "fields", "-E", "occurrence=f"]
    for field in ("frame.number", "frame.len", "modbus.func_code", "modbus.reference_num", "modbus.word_cnt",
                  "modbus.byte_cnt", "modbus.request_frame", "modbus.exception_code", "syslog.msg", "_ws.col.Info"):
        command += ["-e", field]
    proc = Proc(command, "tshark")
    code = proc.finish()
    proc.stop()
    assert code == 0, proc.transcript()
    return [line.split("\t") for line in proc.lines]


def decoded_exchanges(rows):
    """(queries as (frame, function, address, count), responses as (frame,
    function, byte count, exception code, the query frame)). An exception
    names no request: it answers the query before it. A query without an
    address and count (a question of who a device is) has None for them."""
    queries, responses = [], []
    for number, _, function, address, count, byte_count, request, exception, _, info in rows:
        if "Query" in info:
            queries.append((number, int(function), int(address) if address else None, int(count) if count else None))
        elif "Response" in info:
            responses.append((number, int(function), byte_count, exception, request or queries[-1][0]))
    return queries, responses


def limited(argv, size):
    """argv run with its files bounded to `size` bytes (as on a full disk),
    and SIGXFSZ as a shell leaves it (Python ignores it); the process that
    runs is the probe itself, under the same pid."""
    code = "import os, resource, signal, sys; n = int(sys.argv[1]); signal.signal(signal.SIGXFSZ, signal.SIG_DFL); "
    code += "resource.setrlimit(resource.RLIMIT_FSIZE, (n, n)); os.execv(sys.argv[2], sys.argv[2:])"
    return [PYTHON, "-c", code, str(size)] + argv


class CaptureCases:
    """The cases both framings run; a subclass says how to reach the meter."""

    def setUp(self):
        if not PROBE or not os.access(PROBE, os.X_OK):
            self.skipTest("QRM710_PROBE does not name the built probe")
        if not os.access(TSHARK, os.X_OK):
            self.skipTest("tshark is not installed (scripts/install-deps.sh test)")
        self.work = tempfile.TemporaryDirectory(prefix="qrm710-capture-")
        self.addCleanup(self.work.cleanup)
        self.capture = os.path.join(self.work.name, "site.pcap")
        self.setup_line()

    def run_probe(self, *args, env=None):
        proc = Proc([PROBE] + self.probe_link() + list(args), "probe", env)
        self.addCleanup(proc.stop)
        return proc.finish(), proc

    def test_every_frame_decodes_as_the_probe_sent_it(self):
        self.start_meter("--plan", PLAN)
        code, proc = self.run_probe(
            "--rounds", str(ROUNDS), "--interval", "0", "--timeout", TIMEOUT, "--json", "--debug",
            "--capture", self.capture,
        )
        self.assertEqual(code, 0, proc.transcript())
        failed = [line.split()[1] for line in round_lines(proc.errors, "failed")]
        self.assertEqual(failed, ["2", "3", "4"], proc.transcript())
        events = trace_events(proc.errors)
        sent = [e for e in events if e[1] == "tx"]
        self.assertEqual(len(sent), 8, proc.transcript())
        packets = pcap_packets(self.capture)
        self.check_frames(events, packets)

        queries, responses = decoded_exchanges(tshark_rows(self.capture, self.tshark_options()))
        # Every request, as the probe sent it, in order.
        self.assertEqual([q[1:] for q in queries], [request_fields(e[3], self.tcp) for e in sent])
        # Every answer the probe took, as the response to its own request.
        asked = {q[0]: q for q in queries}
        answers = [e for e in events if e[1] == "rx"]
        self.assertEqual(len(responses), len(answers), responses)
        for number, function, byte_count, exception, request in responses:
            query = asked[request]
            self.assertEqual(function, query[1], f"frame {number}")
            if exception:
                self.assertEqual(exception, "2", f"frame {number}")
            else:
                self.assertEqual(int(byte_count), 2 * query[3], f"frame {number}")
        self.assertEqual(sum(1 for r in responses if r[3]), 1, responses)

    def test_a_scan_is_captured(self):
        self.start_meter("--units", "7")
        code, proc = self.run_probe("--scan", "--slave", "6-8", "--scan-timeout", "500", "--capture", self.capture)
        self.assertEqual(code, 0, proc.transcript())
        queries, responses = decoded_exchanges(tshark_rows(self.capture, self.tshark_options()))
        # Each unit tried, and the one found asked who it is (which it
        # refuses), in the order they went out. Wireshark's RTU dissector
        # cannot classify those two questions as queries: on RTU only their
        # answers are checked.
        if self.tcp:
            self.assertEqual([q[1:] for q in queries],
                             [(3, MEASURE, 1), (3, MEASURE, 1), (43, None, None), (17, None, None), (3, MEASURE, 1)])
        else:
            self.assertEqual([q[1:] for q in queries if q[1] == 3], [(3, MEASURE, 1)] * 3)
        self.assertEqual([(r[1], r[3]) for r in responses], [(3, ""), (43, "1"), (17, "1")], responses)
        self.assertEqual(self.timeouts_shown(pcap_packets(self.capture)), 2)

    def test_a_capture_that_cannot_be_written_ends_the_run(self):
        self.start_meter()
        # Bounded to 3000 bytes: the file fills up after a few rounds.
        proc = Proc(
            limited([PROBE] + self.probe_link() + ["--rounds", "0", "--interval", "0", "--capture", self.capture],
                    3000),
            "probe",
        )
        self.addCleanup(proc.stop)
        self.assertEqual(proc.finish(), 11, proc.transcript())
        self.assertEqual(
            [e for e in proc.errors if e.startswith("qrm710-probe: ")],
            [f"qrm710-probe: --capture {self.capture}: cannot write: File too large"],
        )
        self.assertLessEqual(os.path.getsize(self.capture), 3000)


class TcpCaptureTests(CaptureCases, unittest.TestCase):
    tcp = True

    def setup_line(self):
        self.port = None

    def start_meter(self, *args):
        meter, self.port = start_tcp_bad_meter(self, *args)
        return meter

    def probe_link(self):
        return ["--tcp", f"127.0.0.1:{self.port}"]

    def tshark_options(self):
        # Not port 502: the one setting the manual gives.
        return ["-o", f"mbtcp.tcp.port:{self.port}"]

    def check_frames(self, events, packets):
        """The capture's TCP payloads are the frames the trace shows, both
        ways, at its times; its notes say what went wrong."""
        segments, notes = [], []
        for when, linktype, packet in packets:
            self.assertEqual(linktype, 101)  # raw IP
            kind, source, payload = ipv4_payload(packet)
            if kind == "tcp" and payload:
                segments.append((when, "tx" if source != self.port else "in", payload))
            elif kind == "udp":
                notes.append((when, payload.decode("utf-8").split("qrm710-probe: ", 1)[1]))
        framed = [(e[0], "tx" if e[1] == "tx" else "in", e[3]) for e in events if e[1] in ("tx", "rx", "discarded")]
        self.assertEqual(segments, framed)
        said = {
            "timeout": lambda e: "timeout: " + e[4],
            "discarded": lambda e: f"{len(e[3])} bytes discarded: {e[4]}",
        }
        expected = [(e[0], said[e[1]](e)) for e in events if e[1] in said]
        self.assertEqual([n for n in notes if not n[1].startswith("connection closed: ")], expected)
        self.assertEqual(sum(1 for _, text in notes if text.startswith(f"timeout: no answer within {TIMEOUT} ms")), 1, notes)
        self.assertIn("12 bytes discarded: not Modbus TCP", [text for _, text in notes])

    def timeouts_shown(self, packets):
        return sum(1 for _, _, p in packets if ipv4_payload(p)[0] == "udp" and b"timeout: " in ipv4_payload(p)[2])

    def test_a_normal_end_closes_the_connection_with_its_fin(self):
        self.start_meter()
        code, proc = self.run_probe("--rounds", "2", "--interval", "0", "--capture", self.capture)
        self.assertEqual(code, 0, proc.transcript())
        command = [TSHARK, "-n", "-r", self.capture, "-Y", "tcp", "-T", "fields", "-e", "tcp.srcport",
                   "-e", "tcp.flags.fin", "-e", "tcp.len"]
        shown = Proc(command, "tshark")
        self.assertEqual(shown.finish(), 0, shown.transcript())
        shown.stop()
        rows = [line.split("\t") for line in shown.lines]
        fins = [r for r in rows if r[1] in ("1", "True")]
        self.assertEqual(len(fins), 1, shown.transcript())
        self.assertEqual(rows[-1], fins[0], "the FIN is the connection's last segment")
        self.assertNotEqual(rows[-1][0], str(self.port), "the probe's FIN")


class RtuCaptureTests(CaptureCases, unittest.TestCase):
    tcp = False

    def setup_line(self):
        self.meter_end = os.path.join(self.work.name, "meter")
        self.probe_end = os.path.join(self.work.name, "probe")
        socat = Proc(
            [SOCAT, "-d", "-d", f"pty,raw,echo=0,link={self.meter_end}", f"pty,raw,echo=0,link={self.probe_end}"],
            "socat",
        )
        self.addCleanup(socat.stop)
        socat.wait_for(lambda _: any("starting data transfer loop" in x for x in socat.errors), "socat's ptys")

    def start_meter(self, *args):
        meter = Proc([PYTHON, BAD_METER, "--rtu", self.meter_end] + list(args), "meter")
        self.addCleanup(meter.stop)
        meter.wait_for(lambda lines: "READY" in lines, "the meter to open its end")
        return meter

    def probe_link(self):
        return ["--rtu", self.probe_end]

    def tshark_options(self):
        return ["-o", RTU_SETTING]

    def check_frames(self, events, packets):
        """A packet each frame and each lot of bytes that made none, exactly as
        on the line, at the trace's times; an empty packet at the timeout."""
        self.assertTrue(all(linktype == 147 for _, linktype, _ in packets))
        expected = [(e[0], e[3]) for e in events if e[1] in ("tx", "rx", "discarded", "timeout", "close")]
        self.assertEqual([(when, packet) for when, _, packet in packets], expected)
        noise = [e[3] for e in events if e[1] == "discarded"]
        self.assertEqual([len(n) for n in noise], [12], events)
        self.assertEqual(self.timeouts_shown(packets), 1)

    def timeouts_shown(self, packets):
        return sum(1 for _, _, packet in packets if not packet)

    def test_each_packet_carries_its_direction_and_what_went_wrong(self):
        # A single write and its echo are alike on the line: the direction
        # each packet carries tells them apart; a timeout's packet says why.
        self.start_meter("--plan", "ok,ok,ok,silent")
        code, proc = self.run_probe("--write", "5505=7", "--rounds", "2", "--interval", "0", "--timeout", TIMEOUT,
                                    "--capture", self.capture)
        self.assertEqual(code, 0, proc.transcript())
        with open(self.capture, "rb") as source:
            packets = pcapng_packets(source.read())
        self.assertEqual([(p[2][1], p[3]) for p in packets if p[2]][:2], [(6, 2), (6, 1)], packets)
        (timeout,) = [p for p in packets if not p[2]]
        self.assertEqual(timeout[3], 0)
        self.assertTrue(timeout[4].startswith(f"timeout: no answer within {TIMEOUT} ms"), timeout)
        # And so Wireshark shows them.
        command = [TSHARK, "-n", "-r", self.capture, "-o", RTU_SETTING, "-T", "fields", "-e", "modbus.func_code",
                   "-e", "frame.packet_flags_direction", "-e", "frame.comment"]
        shown = Proc(command, "tshark")
        self.assertEqual(shown.finish(), 0, shown.transcript())
        shown.stop()
        rows = [line.split("\t") for line in shown.lines]
        self.assertEqual([r[:2] for r in rows[:2]], [["6", "0x00000002"], ["6", "0x00000001"]], shown.transcript())
        self.assertTrue(any(r[2].startswith("timeout: no answer within") for r in rows), shown.transcript())

    def test_an_rtu_capture_replays_the_same_rounds(self):
        self.start_meter("--plan", "ok,ok,silent")
        live_code, live = self.run_probe(
            "--rounds", "4", "--interval", "0", "--timeout", TIMEOUT, "--json", "--capture", self.capture
        )
        self.assertEqual(live_code, 0, live.transcript())
        replay = Proc(
            [PROBE, "--sim-replay", self.capture, "--rounds", "4", "--interval", "0", "--timeout", TIMEOUT, "--json"],
            "replay",
        )
        self.addCleanup(replay.stop)
        self.assertEqual(replay.finish(), 0, replay.transcript())

        def played(lines):
            out = []
            for obj in rounds(lines):
                if obj["status"] == "failed":
                    out.append((obj["round"], "failed", re.sub(r":[^:]*$", "", obj["reason"])))
                else:
                    snapshot = dict(obj["snapshot"])
                    del snapshot[KEY["update_time"]]
                    out.append((obj["round"], "completed", snapshot))
            return out

        self.assertEqual(played(replay.lines), played(live.lines), replay.transcript())
        self.assertEqual([r[1] for r in played(live.lines)], ["completed", "failed", "completed", "completed"])


class RtuTcpCaptureTests(RtuCaptureTests):
    """RTU frames over TCP (a serial device server) are captured as the RTU
    frames they are, as on a serial line, and replay the same."""

    def setup_line(self):
        self.port = None

    def start_meter(self, *args):
        meter, self.port = start_tcp_bad_meter(self, "--rtu-framed", *args)
        return meter

    def probe_link(self):
        return ["--rtu-tcp", f"127.0.0.1:{self.port}"]


def raw_numbers(text):
    """The 801 text's members with each number as its own digits."""
    return json.loads(text, parse_float=str, parse_int=str)


def snapshot_texts(lines):
    """The 801 text of each completed round of a --json run, as spliced in."""
    marker = ', "snapshot": '
    return {json.loads(line)["round"]: line[line.index(marker) + len(marker) : -1] for line in lines if marker in line}


class CsvTests(PeerFixture, unittest.TestCase):
    transport_class = TcpTransport

    def setUp(self):
        super().setUp()
        self.csv = os.path.join(self.work.name, "site.csv")

    def start(self, *args):
        measure, energy = register_set(11)
        self.transport.start_peer("--values", self.values_file("v.json", measure, energy), *args)

    def rows(self, path=None):
        with open(path or self.csv, "rb") as source:
            raw = source.read()
        text = raw.decode("utf-8")  # strict: the file is UTF-8
        self.assertTrue(text.endswith("\r\n"), repr(text[-40:]))
        self.assertEqual(text.count("\n"), text.count("\r\n"), "line ends are CRLF")
        table = list(csv.reader(io.StringIO(text, newline="")))
        self.assertEqual(table[0], CSV_HEADER)
        for row in table[1:]:
            self.assertEqual(len(row), len(CSV_HEADER), row)
        return table[1:], text

    def test_a_row_a_round_as_the_json_stream_and_the_lines_say(self):
        self.start("--refuse-energy", "1")
        began = datetime.datetime.now(datetime.timezone.utc)
        probe = self.probe("--rounds", "3", "--interval", "0", "--json", "--csv", self.csv, env=ZONE)
        self.assertEqual(probe.finish(), 0, probe.transcript())
        ended = datetime.datetime.now(datetime.timezone.utc)
        table, text = self.rows()
        objects = rounds(probe.lines)
        texts = snapshot_texts(probe.lines)
        # The lines' times, by round.
        timed = {}
        for line in probe.errors:
            m = re.match(r"^(\S+) round (\d+) (completed|failed)", line)
            if m:
                timed[int(m.group(2))] = m.group(1)
        self.assertEqual(len(table), 3, text)
        self.assertEqual([r[3] for r in table], ["failed", "completed", "completed"])
        for row, obj in zip(table, objects):
            when, meter, number, status, reason = row[:5]
            self.assertEqual((when, int(meter), int(number), status), (obj["time"], obj["meter"], obj["round"],
                                                                        obj["status"]))
            self.assertEqual(when, timed[int(number)], "the round's line says the same time")
            self.assertTrue(when.endswith("+05:30"), when)
            self.assertTrue(began <= datetime.datetime.fromisoformat(when) + datetime.timedelta(milliseconds=1),
                            when)
            self.assertLessEqual(datetime.datetime.fromisoformat(when), ended, when)
            if status == "failed":
                self.assertEqual(reason, obj["reason"])
                self.assertEqual(row[5:], [""] * len(IDS))
                continue
            self.assertEqual(reason, "")
            members = raw_numbers(texts[int(number)])
            self.assertEqual(row[5:], [members[KEY[i]] for i in IDS], "the 801 text's digits")
        # A reason with a comma is quoted, as RFC 4180 has it.
        self.assertIn(f',failed,"{objects[0]["reason"]}",', text)
        self.assertIn("exception 2, illegal data address", objects[0]["reason"])

    def test_rows_are_on_disk_as_each_round_ends(self):
        self.start()
        probe = self.probe("--rounds", "0", "--interval", "300", "--json", "--csv", self.csv)
        probe.wait_for(lambda lines: len(lines) >= 2, "two rounds")
        table, _ = self.rows()
        self.assertGreaterEqual(len(table), 2)
        probe.signal(signal.SIGTERM)
        self.assertEqual(probe.finish(), 0, probe.transcript())
        table, _ = self.rows()
        self.assertEqual([int(r[2]) for r in table], [o["round"] for o in rounds(probe.lines)])

    def test_appending_under_the_same_header_only(self):
        self.start()
        for count in ("2", "1"):
            probe = self.probe("--rounds", count, "--interval", "0", "--csv", self.csv)
            self.assertEqual(probe.finish(), 0, probe.transcript())
        table, text = self.rows()
        self.assertEqual([r[2] for r in table], ["1", "2", "1"])
        self.assertEqual(text.count("time,meter,round"), 1)
        other = os.path.join(self.work.name, "other.csv")
        with open(other, "wb") as out:
            out.write(b"time,meter\r\n1,2\r\n")
        probe = self.probe("--rounds", "1", "--csv", other)
        self.assertEqual(probe.finish(), 11, probe.transcript())
        self.assertEqual(round_lines(probe.lines, "completed"), [], "nothing is polled")
        (said,) = probe.errors
        self.assertTrue(said.startswith(f"qrm710-probe: --csv {other}: holds other columns"), said)
        with open(other, "rb") as source:
            self.assertEqual(source.read(), b"time,meter\r\n1,2\r\n")

    def test_files_that_cannot_take_rows_or_frames(self):
        self.start()
        fifo = os.path.join(self.work.name, "fifo")
        os.mkfifo(fifo)
        cases = [
            ("--csv", fifo, "not a regular file"),
            ("--csv", "/dev/zero", "not a regular file"),
            ("--csv", self.work.name, "not a regular file"),
            ("--csv", os.path.join(self.work.name, "no", "site.csv"), "cannot create: No such file or directory"),
            ("--capture", fifo, "not a regular file"),
            ("--capture", "/dev/zero", "not a regular file"),
            ("--capture", self.work.name, "not a regular file"),
            ("--capture", os.path.join(self.work.name, "no", "site.pcap"), "cannot create: No such file or directory"),
        ]
        for option, path, words in cases:
            with self.subTest(option=option, path=path):
                # Refused at once: a probe that waited on the FIFO for a
                # reader would outlast finish's bound.
                probe = self.probe("--rounds", "1", option, path)
                self.assertEqual(probe.finish(timeout=DEADLINE), 11, probe.transcript())
                self.assertEqual(probe.errors, [f"qrm710-probe: {option} {path}: {words}"], probe.transcript())
        # A disk that fills up: the run ends with the row that could not be written.
        argv = [PROBE] + self.transport.probe_link() + ["--rounds", "0", "--interval", "0", "--csv", self.csv]
        probe = Proc(limited(argv, 4000), "probe")
        self.addCleanup(probe.stop)
        self.assertEqual(probe.finish(), 11, probe.transcript())
        self.assertEqual([e for e in probe.errors if e.startswith("qrm710-probe: ")],
                         [f"qrm710-probe: --csv {self.csv}: cannot write: File too large"])
        # The rows before it stay (the last one may be cut off where the disk
        # ended: a run appending to the file later keeps it a row of its own).
        with open(self.csv, "rb") as source:
            written = source.read()
        self.assertTrue(written.startswith(",".join(CSV_HEADER).encode() + b"\r\n"), written[:100])
        self.assertGreater(written.count(b"\r\n"), 1)
        # Rounds only: nothing else is logged.
        probe = self.probe("--scan", "--csv", self.csv)
        self.assertEqual(probe.finish(), 2, probe.transcript())


def pcap_seconds(path):
    """The time of each packet of a pcap file, in seconds since the epoch."""
    with open(path, "rb") as source:
        data = source.read()
    assert struct.unpack("<I", data[:4])[0] == 0xA1B2C3D4, f"{path}: not a pcap of the probe's"
    times, at = [], 24
    while at < len(data):
        seconds, micros, length, _ = struct.unpack("<IIII", data[at : at + 16])
        times.append(seconds + micros / 1e6)
        at += 16 + length
    return times


def contents(path):
    with open(path, "rb") as source:
        return source.read()


class EvidenceFileTests(unittest.TestCase):
    """Evidence is never lost, nor written where it must not be: the probe,
    against its simulated meter, with the files a shared /tmp may hold at the
    names it is given. Whatever is refused ends the run with exit 11 and one
    line naming the file, before anything is polled, and the file stays as it
    was, byte for byte."""

    def setUp(self):
        if not PROBE or not os.access(PROBE, os.X_OK):
            self.skipTest("QRM710_PROBE does not name the built probe")
        self.work = tempfile.TemporaryDirectory(prefix="qrm710-evidence-")
        self.addCleanup(self.work.cleanup)

    def path(self, name):
        return os.path.join(self.work.name, name)

    def run_probe(self, *args):
        proc = Proc([PROBE, "--rounds", "1", "--interval", "0"] + list(args), "probe")
        self.addCleanup(proc.stop)
        return proc.finish(), proc

    def session(self, *args):
        """A run that leaves its files, as yesterday's did."""
        code, proc = self.run_probe(*args)
        self.assertEqual(code, 0, proc.transcript())

    def assert_refused(self, args, said, kept=()):
        """Exit 11 with `said` as the one line, nothing polled, the files in
        `kept` as they were and those not there still not there."""
        before = {path: contents(path) if os.path.lexists(path) else None for path in kept}
        code, proc = self.run_probe(*args)
        self.assertEqual(code, 11, proc.transcript())
        self.assertEqual(proc.errors, ["qrm710-probe: " + said], proc.transcript())
        self.assertEqual(round_lines(proc.lines + proc.errors, "completed"), [], "nothing is polled")
        for path, bytes_before in before.items():
            if bytes_before is None:
                self.assertFalse(os.path.lexists(path), path)
            else:
                self.assertEqual(contents(path), bytes_before, path)

    def test_a_capture_that_is_there_is_kept_unless_replacing_it_is_asked_for(self):
        capture = self.path("site.pcap")
        self.session("--capture", capture)
        yesterday = contents(capture)
        self.assert_refused(
            ["--capture", capture],
            f"--capture {capture}: is there already; --capture-overwrite replaces a capture",
            [capture],
        )
        began = time.time()
        self.session("--capture", capture, "--capture-overwrite")
        today = pcap_seconds(capture)
        self.assertNotEqual(contents(capture), yesterday)
        self.assertTrue(today and all(when >= began - 0.001 for when in today), "this run's packets alone")
        # Where a full capture goes is kept as the capture itself is.
        os.rename(capture, capture + ".1")
        self.assert_refused(
            ["--capture", capture],
            f"--capture {capture}: {capture}.1 (where a full capture goes): is there already; "
            "--capture-overwrite replaces a capture",
            [capture, capture + ".1"],
        )

    def test_a_file_that_is_not_a_capture_is_never_overwritten(self):
        log = self.path("victim.csv")
        for _ in range(4):
            self.session("--csv", log)
        self.assertEqual(contents(log).count(b"\r\n"), 5)
        for extra in ([], ["--capture-overwrite"]):
            with self.subTest(extra=extra):
                self.assert_refused(
                    ["--capture", log] + extra,
                    f"--capture {log}: is not a capture, and is never overwritten; give another file",
                    [log],
                )
        text = self.path("notes.pcap.1")
        with open(text, "w", encoding="utf-8") as out:
            out.write("yesterday's notes\n")
        self.assert_refused(
            ["--capture", self.path("notes.pcap"), "--capture-overwrite"],
            f"--capture {self.path('notes.pcap')}: {text} (where a full capture goes): is not a capture, "
            "and is never overwritten; give another file",
            [text, self.path("notes.pcap")],
        )

    def test_one_file_is_never_two_records(self):
        log = self.path("orig.csv")
        self.session("--csv", log)
        os.mkdir(self.path("sub"))
        os.symlink(log, self.path("link.csv"))
        fresh = self.path("fresh.csv")
        cases = [
            # (--csv, --capture, the file as the message names it)
            (log, log, "--capture"),
            (log, self.work.name + "/./orig.csv", "--capture"),
            (log, self.path("sub/../orig.csv"), "--capture"),
            (os.path.relpath(log), log, "--capture"),
            (log, self.path("link.csv"), "--capture"),
            (fresh, fresh, "--capture"),
            (self.path("fresh.pcap.1"), self.path("fresh.pcap"), ".1"),
        ]
        for csv_file, capture, other in cases:
            with self.subTest(csv=csv_file, capture=capture):
                named = (f"--capture {capture}" if other == "--capture"
                         else f"{capture}.1 (where --capture {capture} puts a full capture)")
                self.assert_refused(
                    ["--csv", csv_file, "--capture", capture],
                    f"--csv {csv_file}: the same file as {named}; give each its own file",
                    [log, fresh, self.path("fresh.pcap"), self.path("fresh.pcap.1")],
                )

    def test_a_link_planted_at_the_name_is_never_followed(self):
        mine = self.path("mine.pcap")
        self.session("--capture", mine)
        log = self.path("mine.csv")
        self.session("--csv", log)
        os.symlink(mine, self.path("planted.pcap"))
        os.symlink(log, self.path("planted.csv"))
        os.symlink(self.path("made-through-it"), self.path("dangling.pcap"))
        link = "is a symbolic link, which is never followed"
        cases = [
            ["--capture", self.path("planted.pcap")],
            ["--capture", self.path("planted.pcap"), "--capture-overwrite"],
            ["--capture", self.path("dangling.pcap")],
            ["--capture", self.path("dangling.pcap"), "--capture-overwrite"],
            ["--csv", self.path("planted.csv")],
            ["--csv", self.path("dangling.pcap")],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assert_refused(args, f"{args[0]} {args[1]}: {link}",
                                    [mine, log, self.path("made-through-it")])

    def test_another_users_file_is_never_written(self):
        if os.geteuid() != 0:
            self.skipTest("giving a file to another user needs root")
        log = self.path("theirs.csv")
        self.session("--csv", log)
        capture = self.path("theirs.pcap")
        self.session("--capture", capture)
        for path in (log, capture):
            os.chown(path, 65534, 65534)
        owned = f"belongs to uid 65534, not to this user (uid {os.geteuid()})"
        self.assert_refused(["--csv", log], f"--csv {log}: {owned}", [log])
        self.assert_refused(["--capture", capture, "--capture-overwrite"], f"--capture {capture}: {owned}", [capture])

    def test_replacing_goes_with_a_capture(self):
        code, proc = self.run_probe("--capture-overwrite")
        self.assertEqual(code, 2, proc.transcript())
        self.assertEqual(proc.errors, ["qrm710-probe: --capture-overwrite goes with --capture (see --help)"])

if __name__ == "__main__":
    unittest.main()
