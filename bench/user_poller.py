#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""What a user would write instead of the driver: pymodbus's client reads the
same two blocks each round and builds the same JSON snapshot (same keys, same
decoding: the tests' register map, tests/support/register_oracle.py), printed
as one line per round.
"""
import argparse
import datetime
import json
import os
import sys
import time

from pymodbus.client import ModbusTcpClient

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import register_oracle  # noqa: E402


def snapshot(measure, energy):
    values = register_oracle.expected_snapshot(measure, energy)
    now = datetime.datetime.now()
    values[register_oracle.UPDATE_TIME.key] = register_oracle.update_time_text(
        now.year, now.month, now.day, now.hour, now.minute, now.second)
    return values


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tcp", required=True, help="HOST:PORT")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--slave", type=int, default=1)
    parser.add_argument("--interval", type=int, default=0, help="ms from the start of one round to the next")
    args = parser.parse_args()
    host, port = args.tcp.rsplit(":", 1)
    client = ModbusTcpClient(host, int(port))
    if not client.connect():
        sys.exit(f"cannot connect to {args.tcp}")
    period = args.interval / 1000
    start = time.monotonic()
    for n in range(args.rounds):
        if period and n:
            time.sleep(max(0.0, start + n * period - time.monotonic()))
        measure = client.read_holding_registers(5505, 64, slave=args.slave)
        energy = client.read_holding_registers(5069, 8, slave=args.slave)
        if measure.isError() or energy.isError():
            sys.exit(f"read failed: {measure} {energy}")
        print(json.dumps(snapshot(measure.registers, energy.registers), sort_keys=True, separators=(",", ":")),
              flush=True)
    client.close()


if __name__ == "__main__":
    main()
