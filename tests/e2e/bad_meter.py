#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""A meter that misbehaves on purpose, for the link's end-to-end tests: Modbus
TCP on 127.0.0.1 or RTU on a serial device (one end of a socat pty pair), or
RTU frames over TCP (--rtu-framed: a serial device server in transparent
mode), framed here byte by byte so that every fault can be made.

Each request the meter receives gets the next number (1, 2, ... over every
connection; --first to start elsewhere) and the action of the plan at that place (--plan), or --then
after the plan. A read is answered with every register holding the request's
number, so whoever shows the registers shows which request they answer.
Writes are echoed. With --units, only those unit ids follow the plan; a
request to any other gets --others (default: silent), e.g. exception:11 for a
gateway that has no device there. Actions:

  ok           answer at once
  late:MS      answer after MS milliseconds
  drip:MS      send the answer one byte every MS milliseconds
  unit:U       answer under unit id U
  tid          answer under another transaction id (TCP)
  proto:P      answer with protocol id P (TCP)
  mbaplen:L    answer with MBAP length L (TCP)
  garbage:N    answer, then N bytes of garbage at once
  prefix:N     N bytes of garbage, then the answer
  twice        answer twice
  crc          answer with its CRC broken (RTU framing)
  noise:N      N bytes of noise instead of an answer
  exception:C  an exception answer with code C
  silent       no answer
  hangup       close the connection (TCP, RTU over TCP; on RTU, silent)

It does not say who it is: report server id (function 17) and read device
identification (43) are refused with exception 1 (illegal function) at once,
outside the plan and its numbers.

--http makes it no meter at all but a web server on the port: whatever comes
is answered "HTTP/1.1 400 Bad Request" and the connection closed.

Every request is logged as one JSON line (--log), before its answer goes
out: its number, function, address, count, unit, the action taken and when
it arrived and was answered (time.monotonic(); for a drip, when the drip
began). It prints "READY <port>" (TCP) or "READY" (RTU) once it
serves. SIGTERM stops it.
"""
import argparse
import json
import os
import random
import signal
import socket
import struct
import sys
import termios
import threading
import time
import tty

from pymodbus.utilities import computeCRC

GARBAGE = bytes([0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x03, 0x80, 0x00, 0xFF, 0x55] * 26)


class Meter:
    def __init__(self, args):
        self.plan = [a for a in args.plan.split(",") if a] if args.plan else []
        self.then = args.then
        self.log_path = args.log
        self.rtu = args.rtu is not None or args.rtu_framed
        self.lock = threading.Lock()
        self.serial = args.first - 1
        self.units = {int(u) for u in args.units.split(",") if u} if args.units else None
        self.others = args.others

    def next_request(self, unit):
        with self.lock:
            self.serial += 1
            n = self.serial
        if self.units is not None and unit not in self.units:
            return n, self.others
        return n, self.plan[n - 1] if n <= len(self.plan) else self.then

    def log(self, entry):
        if not self.log_path:
            return
        with self.lock, open(self.log_path, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    def frame(self, request, pdu, unit=None, tid=None, proto=0, mbaplen=None):
        unit = request["unit"] if unit is None else unit
        if self.rtu:
            body = bytes([unit]) + pdu
            return body + struct.pack(">H", computeCRC(body))
        tid = request["tid"] if tid is None else tid
        length = len(pdu) + 1 if mbaplen is None else mbaplen
        return struct.pack(">HHHB", tid, proto, length, unit) + pdu

    def answer(self, request, n, action):
        """The bytes of the answer and how to send them."""
        kind, _, arg = action.partition(":")
        if request["function"] == 0x03:
            pdu = bytes([0x03, 2 * request["count"]]) + struct.pack(f">{request['count']}H", *([n & 0xFFFF] * request["count"]))
        else:
            pdu = request["pdu"][:5]
        if kind == "unit":
            return self.frame(request, pdu, unit=int(arg))
        if kind == "tid":
            return self.frame(request, pdu, tid=(request.get("tid", 0) + 1) & 0xFFFF)
        if kind == "proto":
            return self.frame(request, pdu, proto=int(arg))
        if kind == "mbaplen":
            return self.frame(request, pdu, mbaplen=int(arg))
        if kind == "noise":
            return bytes(random.Random(n).randrange(256) for _ in range(int(arg)))
        if kind == "exception":
            return self.frame(request, bytes([request["function"] | 0x80, int(arg)]))
        good = self.frame(request, pdu)
        if kind == "crc":
            return good[:-1] + bytes([good[-1] ^ 0x40])
        if kind == "garbage":
            return good + GARBAGE[: int(arg)]
        if kind == "prefix":
            return GARBAGE[: int(arg)] + good
        if kind == "twice":
            return good + good
        return good

    def handle(self, request, send, hang_up):
        if request["function"] in (0x11, 0x2B):
            send(self.frame(request, bytes([request["function"] | 0x80, 1])))
            return
        n, action = self.next_request(request["unit"])
        kind, _, arg = action.partition(":")
        arrived = time.monotonic()
        data = self.answer(request, n, action)
        if kind == "late":
            time.sleep(int(arg) / 1000)
        # Logged before anything goes out: whoever has the answer finds the
        # request in the log, however late this thread runs after sending.
        entry = {k: v for k, v in request.items() if k != "pdu"}
        entry.update(serial=n, action=action, arrived=arrived, answered=time.monotonic())
        self.log(entry)
        if kind == "drip":
            for i in range(len(data)):
                time.sleep(int(arg) / 1000)
                send(data[i : i + 1])
        elif kind == "hangup":
            hang_up()
        elif kind != "silent":
            send(data)


def take_request(buffer, rtu):
    """(request, rest) for a whole request at the front of buffer, or (None, buffer)."""
    if rtu:
        if len(buffer) < 2:
            return None, buffer
        function = buffer[1]
        if function in (0x03, 0x06):
            size = 8
        elif function in (0x11, 0x2B):  # report server id; read device identification
            size = 4 if function == 0x11 else 7
        elif function == 0x10 and len(buffer) >= 7:
            size = 9 + buffer[6]
        elif function == 0x10:
            return None, buffer
        else:
            return None, b""  # not a request: drop it
        if len(buffer) < size:
            return None, buffer
        frame, rest = buffer[:size], buffer[size:]
        unit, pdu, tid = frame[0], frame[1:-2], 0
    else:
        if len(buffer) < 6:
            return None, buffer
        size = 6 + struct.unpack(">H", buffer[4:6])[0]
        if len(buffer) < size:
            return None, buffer
        frame, rest = buffer[:size], buffer[size:]
        tid, unit, pdu = struct.unpack(">H", frame[:2])[0], frame[6], frame[7:]
    address, count = struct.unpack(">HH", pdu[1:5]) if len(pdu) >= 5 else (0, 0)
    if pdu[0] == 0x06:
        count = 1
    return {"tid": tid, "unit": unit, "function": pdu[0], "address": address, "count": count, "pdu": pdu}, rest


def serve_stream(meter, read, send, hang_up):
    buffer = b""
    while True:
        try:
            chunk = read()
        except OSError:
            return
        if not chunk:
            return
        buffer += chunk
        while True:
            request, buffer = take_request(buffer, meter.rtu)
            if request is None:
                break
            meter.handle(request, send, hang_up)


def serve_tcp(meter, port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    print(f"READY {listener.getsockname()[1]}", flush=True)
    while True:
        conn, _ = listener.accept()

        def run(c=conn):
            def send(data):
                try:
                    c.sendall(data)
                except OSError:
                    pass

            def hang_up():
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

            serve_stream(meter, lambda: c.recv(4096), send, hang_up)
            c.close()

        threading.Thread(target=run, daemon=True).start()


def serve_http(port):
    """Not a meter: a web server, as found on a wrong port."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    print(f"READY {listener.getsockname()[1]}", flush=True)
    while True:
        conn, _ = listener.accept()
        try:
            if conn.recv(4096):
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        except OSError:
            pass
        conn.close()


def serve_rtu(meter, path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW)
    print("READY", flush=True)

    def send(data):
        os.write(fd, data)

    serve_stream(meter, lambda: os.read(fd, 4096), send, lambda: None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tcp", type=int, help="port on 127.0.0.1")
    parser.add_argument("--rtu", help="serial device")
    parser.add_argument("--plan", default="", help="actions for requests 1, 2, ... (comma-separated)")
    parser.add_argument("--then", default="ok", help="action for every request after the plan")
    parser.add_argument("--log", help="file that receives one JSON line per request")
    parser.add_argument("--first", type=int, default=1, help="number of the first request (a meter started again)")
    parser.add_argument("--units", default="", help="the unit ids that follow the plan (default: all)")
    parser.add_argument("--others", default="silent", help="action for requests to other unit ids")
    parser.add_argument("--http", action="store_true", help="a web server on the --tcp port, no meter")
    parser.add_argument("--rtu-framed", action="store_true", help="RTU frames on the --tcp port, not Modbus TCP")
    args = parser.parse_args()
    if (args.tcp is None) == (args.rtu is None):
        parser.error("give --tcp or --rtu")
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if args.http:
        if args.tcp is None:
            parser.error("--http goes with --tcp")
        serve_http(args.tcp)
    meter = Meter(args)
    if args.tcp is not None:
        serve_tcp(meter, args.tcp)
    else:
        serve_rtu(meter, args.rtu)


if __name__ == "__main__":
    sys.exit(main())
