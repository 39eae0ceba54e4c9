#!/usr/bin/python3
"""End to end against what a user would write instead: qrm710-probe (the
driver loaded as the host loads it, polling over Modbus TCP) and a short
pymodbus script (bench/user_poller.py) each poll the same pymodbus meter
(tests/e2e/peer.py) on 127.0.0.1 and print the snapshot every round. The
leanest host loop around the driver (bench/lean_host.cpp: the same link, the
round and its 801 text, nothing else) runs beside them, to show what of the
probe's cost is the driver's.

Measured per client: CPU time (user + system, from wait4, which counts the
client under /usr/bin/time) per round, as the difference between a long and a
short run divided by the difference in rounds, so that start-up (loading
Python and pymodbus, or the plug-in) is not counted as polling; and peak
memory, the client's maximum resident set as /usr/bin/time reports it (the
rusage of a child started from Python would also count the Python image it
had before exec). Runs alternate between the clients and the median of the
repetitions is taken.

Usage: bench/e2e_compare.py --probe build/bench/probe/qrm710-probe
       [--lean build/bench/bench/qrm710_lean_host] [--short 100] [--long 2100] [--repeat 3]
"""
import argparse
import json
import math
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
TIME = "/usr/bin/time"
CPU_BUDGET = 10.0  # the probe uses at least this many times less CPU per round
MEMORY_BUDGET = 5.0  # and this many times less peak memory


# What the meter serves: the two blocks a round reads.
SERVED = {
    "5505": [(2301 + 37 * i) & 0xFFFF for i in range(64)],
    "5069": [0x0012, 0x3456, 0x0000, 0x0789, 0x0003, 0xABCD, 0x0000, 0x0042],
}
PEER = os.path.join(HERE, os.pardir, "tests", "e2e", "peer.py")


def start_meter():
    # The end-to-end tests' pymodbus meter, on a port of its choosing.
    values = os.path.join(tempfile.mkdtemp(prefix="qrm710-bench-"), "values.json")
    with open(values, "w", encoding="utf-8") as out:
        json.dump(SERVED, out)
    # stderr: pymodbus logs every client that leaves as an error.
    server = subprocess.Popen([PYTHON, PEER, "--tcp", "0", "--values", values], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + 20
    line = ""
    while time.monotonic() < deadline:
        line = server.stdout.readline()
        if line.startswith("READY"):
            return server, int(line.split()[1])
        if server.poll() is not None:
            break
    stop(server)
    sys.exit(f"the meter did not start: {line!r}")


def stop(process):
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()


def commands(args, port, rounds):
    link = f"127.0.0.1:{port}"
    found = {
        "probe": [args.probe, "--tcp", link, "--rounds", str(rounds), "--interval", "0", "--json"],
        "python": [PYTHON, os.path.join(HERE, "user_poller.py"), "--tcp", link, "--rounds", str(rounds)],
    }
    if args.lean:
        found["lean host"] = [args.lean, "--tcp", link, "--rounds", str(rounds)]
    return found


def measure(command, timeout=300):
    """Runs one client to its end; returns (user s, system s, max RSS KiB)."""
    with tempfile.NamedTemporaryFile("r") as peak, open(os.devnull, "w") as sink:
        child = subprocess.Popen([TIME, "-f", "%M", "-o", peak.name] + command, stdout=sink)
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(child.pid, os.WNOHANG)
            if pid == child.pid:
                break
            if time.monotonic() > deadline:
                os.kill(child.pid, signal.SIGKILL)
                os.wait4(child.pid, 0)
                sys.exit(f"timed out: {' '.join(command)}")
            time.sleep(0.005)
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            sys.exit(f"exit {child.returncode}: {' '.join(command)}")
        rss = int(peak.read().split()[-1])
    return usage.ru_utime, usage.ru_stime, rss


def snapshots(command):
    """The JSON objects a client prints, one per round."""
    out = subprocess.run(command, capture_output=True, text=True, timeout=60, check=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def same_snapshot(args, port):
    """Both clients build the same JSON: same keys, same values (the update
    time aside, which is the time of each one's round)."""
    cmd = commands(args, port, 1)
    a, b = snapshots(cmd["probe"])[0], snapshots(cmd["python"])[0]
    if sorted(a) != sorted(b):
        sys.exit(f"the snapshots have different keys: {sorted(set(a) ^ set(b))}")
    # Numbers agree to single precision: enough to show the same decoding,
    # whether energies go through a float or a double.
    differ = [k for k in a if k != "更新时间" and not math.isclose(a[k], b[k], rel_tol=1e-6)]
    if differ:
        sys.exit("the snapshots differ: " + ", ".join(f"{k}: {a[k]} / {b[k]}" for k in differ))
    return len(a)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--lean", help="the lean host loop (bench/lean_host.cpp), optional")
    parser.add_argument("--short", type=int, default=100)
    parser.add_argument("--long", type=int, default=2100)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    server, port = start_meter()
    try:
        keys = same_snapshot(args, port)
        short, long_ = commands(args, port, args.short), commands(args, port, args.long)
        runs = {name: [] for name in short}
        for _ in range(args.repeat):
            for name in short:
                s_user, s_sys, _ = measure(short[name])
                l_user, l_sys, rss = measure(long_[name])
                runs[name].append((s_user, s_sys, l_user, l_sys, rss))
    finally:
        stop(server)

    rounds = args.long - args.short
    per_round, user, system, total, peak = {}, {}, {}, {}, {}
    for name, r in runs.items():
        per_round[name] = statistics.median([(lu + ls - su - ss) / rounds for su, ss, lu, ls, _ in r])
        user[name] = statistics.median([(lu - su) / rounds for su, ss, lu, ls, _ in r])
        system[name] = statistics.median([(ls - ss) / rounds for su, ss, lu, ls, _ in r])
        total[name] = statistics.median([(lu + ls) / args.long for su, ss, lu, ls, _ in r])
        peak[name] = statistics.median([rss for *_, rss in r])

    print(f"End to end: {args.long} against {args.short} rounds, Modbus TCP on 127.0.0.1 to a pymodbus meter, "
          f"median of {args.repeat}; the probe and the script build the same {keys}-key snapshot")
    for name in runs:
        print(f"  {name:9} CPU per round {per_round[name] * 1e6:7.1f} us (user {user[name] * 1e6:6.1f}, "
              f"system {system[name] * 1e6:6.1f}; with start-up {total[name] * 1e6:7.1f})  "
              f"peak RSS {peak[name] / 1024:5.1f} MiB")
    for name in [n for n in runs if n != "python"]:
        cpu_ratio = per_round["python"] / per_round[name]
        user_ratio = user["python"] / user[name]
        memory_ratio = peak["python"] / peak[name]
        if name == "probe":
            cpu = f"budget >= {CPU_BUDGET:.0f}  {'PASS' if cpu_ratio >= CPU_BUDGET else 'MISS'}"
            memory = f"budget >= {MEMORY_BUDGET:.0f}  {'PASS' if memory_ratio >= MEMORY_BUDGET else 'MISS'}"
        else:
            cpu = memory = "(for comparison)"
        label = f"python / {name}"
        print(f"  CPU per round, {label:20} {cpu_ratio:5.1f}  {cpu}"
              f"   (user time alone {user_ratio:.1f}; start-up included {total['python'] / total[name]:.1f})")
        print(f"  peak memory,   {label:20} {memory_ratio:5.1f}  {memory}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
