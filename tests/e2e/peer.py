#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""A meter for the end-to-end tests, on pymodbus: an independent Modbus slave
that serves the registers it is given, over Modbus TCP on 127.0.0.1 or RTU on
a serial device (one end of a socat pseudo-terminal pair), or RTU frames over
TCP on 127.0.0.1 (--rtu-framed: as a serial device server in transparent mode
passes them).

It can be several meters on one line: it serves every unit id of --unit, each
with its own registers (one --values file a unit, or one for all; input
registers, function 4, from --input-values, or all 0), and units
of --refuse-units that answer every request with an exception; requests for
any other unit id go unanswered, as on a line where no such meter is.

It says who it is as pymodbus does (read device identification, function
43/14, and report server id, function 17): by default no objects and the
server id "Pymodbus"; --identity gives the objects, which the server id then
joins with "-".

It prints "READY <port>" (TCP) or "READY" (RTU) on stdout once it serves, and
after every write it rewrites the state file with all registers the first unit
holds, so a test can see what a client changed. SIGTERM stops it.
"""
import argparse
import asyncio
import json
import os
import signal
import sys

from pymodbus.datastore import ModbusServerContext, ModbusSequentialDataBlock, ModbusSlaveContext
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.register_write_message import WriteSingleRegisterResponse
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer

FIRST = 5000  # the window of holding registers served
COUNT = 600
ENERGY = 5069


class Block(ModbusSequentialDataBlock):
    """Holding registers that record writes and can refuse energy reads."""

    def __init__(self, values, state_file, refuse_energy):
        super().__init__(FIRST, values)
        self.state_file = state_file
        self.refuse_energy = refuse_energy

    def validate(self, address, count=1):
        if address == ENERGY and self.refuse_energy > 0:
            self.refuse_energy -= 1
            return False  # answered with an exception (illegal data address)
        return super().validate(address, count)

    def setValues(self, address, values):  # pylint: disable=invalid-name
        super().setValues(address, values)
        self.dump()

    def dump(self):
        if not self.state_file:
            return
        registers = {str(FIRST + i): v for i, v in enumerate(self.values)}
        temporary = self.state_file + ".tmp"
        with open(temporary, "w", encoding="utf-8") as out:
            json.dump(registers, out)
        os.replace(temporary, self.state_file)


def coils():
    """Coils 0 to 199: every third one on (coil_on)."""
    return ModbusSequentialDataBlock(0, [coil_on(i) for i in range(200)])


def discrete_inputs():
    """Discrete inputs 0 to 199: every odd one on (input_on)."""
    return ModbusSequentialDataBlock(0, [input_on(i) for i in range(200)])


def coil_on(address):
    return address % 3 == 0


def input_on(address):
    return address % 2 == 1


class Refusing(ModbusSequentialDataBlock):
    """A unit that is there but takes nothing: every request gets exception 2."""

    def __init__(self):
        super().__init__(FIRST, [0] * COUNT)

    def validate(self, address, count=1):
        return False


def unit_list(text):
    return [int(item) for item in text.split(",") if item]


def load_values(path):
    values = [0] * COUNT
    if path:
        with open(path, encoding="utf-8") as source:
            for start, words in json.load(source).items():
                for i, word in enumerate(words):
                    values[int(start) - FIRST + i] = word
    return values


def bad_echo(response):
    """Echo a single write with another value, as a confused meter would."""
    if isinstance(response, WriteSingleRegisterResponse):
        response.value = (response.value + 1) & 0xFFFF
    return response, False


async def silent(args, stop):
    """Takes requests and never answers."""
    if args.rtu:
        fd = os.open(args.rtu, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        loop = asyncio.get_running_loop()
        loop.add_reader(fd, lambda: os.read(fd, 4096))
        print("READY", flush=True)
        await stop.wait()
        loop.remove_reader(fd)
        os.close(fd)
        return

    async def swallow(reader, writer):
        try:
            while await reader.read(4096):
                pass
        finally:
            writer.close()

    server = await asyncio.start_server(swallow, "127.0.0.1", args.tcp, reuse_address=True)
    print(f"READY {server.sockets[0].getsockname()[1]}", flush=True)
    await stop.wait()
    server.close()


async def serve(args):
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    if args.silent:
        await silent(args, stop)
        return

    units = unit_list(args.unit)
    values = args.values or [None]
    if len(values) not in (1, len(units)):
        sys.exit("give one --values file, or one for each unit")
    slaves = {}
    for i, unit in enumerate(units):
        block = Block(load_values(values[i if len(values) > 1 else 0]), args.state if i == 0 else None, args.refuse_energy)
        block.dump()
        inputs = ModbusSequentialDataBlock(FIRST, load_values(args.input_values))
        slaves[unit] = ModbusSlaveContext(hr=block, ir=inputs, co=coils(), di=discrete_inputs(), zero_mode=True)
    for unit in unit_list(args.refuse_units):
        slaves[unit] = ModbusSlaveContext(hr=Refusing(), zero_mode=True)
    # Not single: pymodbus then leaves requests for other unit ids unanswered
    # (unless 0 or 255 is served, which it takes for "any unit").
    context = ModbusServerContext(slaves=slaves, single=False)
    if args.any_unit:
        # One device that ignores the unit id: pymodbus's single context
        # answers every one from it.
        context = ModbusServerContext(slaves=slaves[units[0]], single=True)
    manipulator = bad_echo if args.bad_echo else None
    identity = ModbusDeviceIdentification(info_name=json.loads(args.identity)) if args.identity else None
    if args.rtu:
        server = ModbusSerialServer(
            context,
            ModbusRtuFramer,
            port=args.rtu,
            baudrate=args.baud,
            bytesize=8,
            parity="N",
            stopbits=1,
            identity=identity,
            response_manipulator=manipulator,
        )
        await server.start()
        if server.transport is None:
            sys.exit(f"cannot open {args.rtu}")
        print("READY", flush=True)
        await stop.wait()
        await server.shutdown()
        return

    server = ModbusTcpServer(
        context,
        ModbusRtuFramer if args.rtu_framed else ModbusSocketFramer,
        identity,
        ("127.0.0.1", args.tcp),
        allow_reuse_address=True,
        response_manipulator=manipulator,
    )
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    print(f"READY {server.server.sockets[0].getsockname()[1]}", flush=True)
    await stop.wait()
    await server.server_close()
    task.cancel()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tcp", type=int, help="port on 127.0.0.1 (0: any free one)")
    parser.add_argument("--rtu", help="serial device")
    parser.add_argument("--baud", type=int, default=9600)
    parser.add_argument("--unit", default="1", help="unit ids served, e.g. 1,2,5")
    parser.add_argument("--refuse-units", default="", help="unit ids that answer everything with exception 2")
    parser.add_argument(
        "--values", action="append", help='JSON {"first address": [words, ...], ...}; once, or once a unit'
    )
    parser.add_argument("--input-values", help="input registers (function 4), in --values' form")
    parser.add_argument("--state", help="file that receives all registers after each write")
    parser.add_argument("--refuse-energy", type=int, default=0, help="refuse this many reads of the energy block")
    parser.add_argument("--bad-echo", action="store_true", help="echo single writes with another value")
    parser.add_argument("--silent", action="store_true", help="never answer")
    parser.add_argument("--any-unit", action="store_true", help="answer for every unit id, as one device (ignore it)")
    parser.add_argument(
        "--identity", help='JSON {"VendorName": "Acme", "ProductCode": ..., ...}: what the device says it is'
    )
    parser.add_argument("--rtu-framed", action="store_true", help="RTU frames on the --tcp port, not Modbus TCP")
    args = parser.parse_args()
    if (args.tcp is None) == (args.rtu is None):
        parser.error("give --tcp or --rtu")
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
