#!/usr/bin/python3
"""A meter on pymodbus for the end-to-end comparison: serves the two blocks a
polling round reads (64 holding registers from 5505, 8 from 5069) over Modbus
TCP on 127.0.0.1, prints "READY <port>" once it serves and stops on SIGTERM.
"""
import argparse
import asyncio
import signal

from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext, ModbusSparseDataBlock
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server.async_io import ModbusTcpServer

MEASURE, MEASURE_WORDS = 5505, 64
ENERGY, ENERGY_WORDS = 5069, 8


def registers():
    values = {MEASURE + i: (2301 + 37 * i) & 0xFFFF for i in range(MEASURE_WORDS)}
    energy = [0x0012, 0x3456, 0x0000, 0x0789, 0x0003, 0xABCD, 0x0000, 0x0042]
    values.update({ENERGY + i: word for i, word in enumerate(energy)})
    return values


async def serve(port):
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    slave = ModbusSlaveContext(hr=ModbusSparseDataBlock(registers()), zero_mode=True)
    context = ModbusServerContext(slaves=slave, single=True)
    server = ModbusTcpServer(context, ModbusSocketFramer, None, ("127.0.0.1", port), allow_reuse_address=True)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    print(f"READY {server.server.sockets[0].getsockname()[1]}", flush=True)
    await stop.wait()
    await server.server_close()
    task.cancel()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free one)")
    asyncio.run(serve(parser.parse_args().port))


if __name__ == "__main__":
    main()
