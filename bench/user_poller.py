#!/usr/bin/python3
"""What a user would write instead of the driver: pymodbus's client reads the
same two blocks each round and builds the same JSON snapshot (same keys, same
decoding), printed as one line per round.
"""
import argparse
import datetime
import json
import struct
import sys
import time

from pymodbus.client import ModbusTcpClient

# key, word of the 64-register block from 5505, divisor
MEASURE = [
    ("A相电压", 0, 1), ("B相电压", 1, 1), ("C相电压", 2, 1), ("平均相电压", 3, 1),
    ("AB线电压", 4, 1), ("BC线电压", 5, 1), ("CA线电压", 6, 1), ("平均线电压", 7, 1),
    ("A相电流", 8, 1), ("B相电流", 9, 1), ("C相电流", 10, 1), ("平均相电流", 11, 1),
    ("A相有功功率", 12, 1000), ("B相有功功率", 13, 1000), ("C相有功功率", 14, 1000),
    ("三相相有功功率", 15, 1000), ("A相无功功率", 16, 1000), ("B相无功功率", 17, 1000),
    ("C相无功功率", 18, 1000), ("三相无功功率", 19, 1000), ("A相视在功率", 20, 1000),
    ("B相视在功率", 21, 1000), ("C相视在功率", 22, 1000), ("三相视在功率", 23, 1000),
    ("A相功率因数", 24, 1), ("B相功率因数", 25, 1), ("C相功率因数", 26, 1), ("总功率因数", 27, 1),
    ("频率", 28, 1), ("计算中性线电流 Inc", 29, 1), ("总有功功率实时需量", 30, 1000),
    ("总有功功率预测需量", 31, 1000),
]
# key, first word (high half) of the 8-register block from 5069; divisor 10
ENERGY = [("正向有功电能", 0), ("反向有功电能", 2), ("正向无功电能", 4), ("反向无功电能", 6)]


def single(value):
    """Rounds to single precision, as the meter's 16-bit values are divided."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def snapshot(measure, energy):
    values = {}
    for key, word, divisor in MEASURE:
        values[key] = float(measure[word]) if divisor == 1 else single(measure[word] / divisor)
    for key, word in ENERGY:
        raw = struct.unpack(">i", struct.pack(">HH", energy[word], energy[word + 1]))[0]
        values[key] = raw / 10
    now = datetime.datetime.now()
    values["更新时间"] = f"{now.year}-{now.month}-{now.day} {now.hour}:{now.minute}:{now.second}"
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
