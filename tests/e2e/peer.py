#!/usr/bin/python3
"""A meter for the end-to-end tests, on pymodbus: an independent Modbus slave
that serves the registers it is given, over Modbus TCP on 127.0.0.1 or RTU on
a serial device (one end of a socat pseudo-terminal pair).

It prints "READY <port>" (TCP) or "READY" (RTU) on stdout once it serves, and
after every write it rewrites the state file with all registers it holds, so a
test can see what a client changed. SIGTERM stops it.
"""
import argparse
import asyncio
import json
import os
import signal
import sys

from pymodbus.datastore import ModbusServerContext, ModbusSequentialDataBlock, ModbusSlaveContext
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

    block = Block(load_values(args.values), args.state, args.refuse_energy)
    block.dump()
    slave = ModbusSlaveContext(hr=block, zero_mode=True)
    context = ModbusServerContext(slaves={args.unit: slave}, single=False)
    manipulator = bad_echo if args.bad_echo else None
    if args.rtu:
        server = ModbusSerialServer(
            context,
            ModbusRtuFramer,
            port=args.rtu,
            baudrate=args.baud,
            bytesize=8,
            parity="N",
            stopbits=1,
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
        ModbusSocketFramer,
        None,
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
    parser.add_argument("--unit", type=int, default=1)
    parser.add_argument("--values", help='JSON {"first address": [words, ...], ...}')
    parser.add_argument("--state", help="file that receives all registers after each write")
    parser.add_argument("--refuse-energy", type=int, default=0, help="refuse this many reads of the energy block")
    parser.add_argument("--bad-echo", action="store_true", help="echo single writes with another value")
    parser.add_argument("--silent", action="store_true", help="never answer")
    args = parser.parse_args()
    if (args.tcp is None) == (args.rtu is None):
        parser.error("give --tcp or --rtu")
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
