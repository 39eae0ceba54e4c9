#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""End to end against what a user would write instead: qrm710-probe (the
driver loaded as the host loads it, polling over Modbus TCP) and a short
pymodbus script (bench/user_poller.py) each poll the same pymodbus meter
(tests/e2e/peer.py) on 127.0.0.1 and print the snapshot every round. The
leanest host loop around the driver (bench/lean_host.cpp: the same link, the
round and its 801 text, nothing else) runs beside them, to show what of the
probe's cost is the driver's, and so does the wire's floor
(bench/wire_floor.cpp: the round's two reads on a plain socket, nothing
decoded), what any client must spend, most of it the kernel's loopback work.

Measured per client: CPU time (user + system, from wait4, which counts the
client under /usr/bin/time) per round, as the difference between a long and a
short run divided by the difference in rounds, so that start-up (loading
Python and pymodbus, or the plug-in) is not counted as polling; and peak
memory, the client's maximum resident set as /usr/bin/time reports it (the
rusage of a child started from Python would also count the Python image it
had before exec). Runs alternate between the clients and the median of the
repetitions is taken.

Paced, as a user would poll a meter: the probe, the script and mbpoll (a
generic Modbus command-line client, the measuring reference for a plain
C client) make the same two reads every --pacing ms, and so do the lean host
loop and the wire's floor when given; mbpoll polls each block
in a process of its own (-l, start to start, as the probe's --interval), for
as long as the probe's runs take, and its rounds are counted in its output.

Usage: bench/e2e_compare.py --probe build/bench/probe/qrm710-probe
       [--lean build/bench/bench/qrm710_lean_host] [--wire build/bench/bench/qrm710_wire_floor] [--short 100] [--long 2100] [--repeat 3]
       [--pacing 10] [--paced-short 50] [--paced-long 550] [--no-mbpoll]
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
MBPOLL = "/usr/bin/mbpoll"
CPU_BUDGET = 5.0  # the probe uses at least this many times less CPU per round than the script
MEMORY_BUDGET = 5.0  # and this many times less peak memory
MBPOLL_BUDGET = 1.0  # and, paced, no more CPU per round than mbpoll's two processes
BLOCKS = [(5505, 64), (5069, 8)]  # what a round reads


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
    if args.wire:
        found["wire"] = [args.wire, "--tcp", link, "--rounds", str(rounds)]
    return found


def wait_bounded(pid, timeout):
    """Waits for a child under time(1); after `timeout` seconds kills it and
    the client below it. Returns (wait status, or None when killed; rusage)."""
    deadline = time.monotonic() + timeout
    while True:
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done == pid:
            return status, usage
        if time.monotonic() > deadline:
            kids = child_of(pid)
            os.kill(pid, signal.SIGKILL)
            for kid in kids:
                os.kill(kid, signal.SIGKILL)
            _, _, usage = os.wait4(pid, 0)
            return None, usage
        time.sleep(0.005)


def measure(command, timeout=300):
    """Runs one client to its end; returns (user s, system s, max RSS KiB)."""
    with tempfile.NamedTemporaryFile("r") as peak, open(os.devnull, "w") as sink:
        child = subprocess.Popen([TIME, "-f", "%M", "-o", peak.name] + command, stdout=sink)
        status, usage = wait_bounded(child.pid, timeout)
        if status is None:
            sys.exit(f"timed out: {' '.join(command)}")
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            sys.exit(f"exit {child.returncode}: {' '.join(command)}")
        rss = int(peak.read().split()[-1])
    return usage.ru_utime, usage.ru_stime, rss


def child_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as kids:
            return [int(k) for k in kids.read().split()]
    except OSError:
        return []


def mbpoll_rounds(port, pacing, seconds, timeout=30):
    """mbpoll, one process a block, for `seconds`; returns (user s, system s,
    complete rounds, peak RSS KiB of both together)."""
    started = []
    for start, count in BLOCKS:
        out = tempfile.TemporaryFile("w+")
        peak = tempfile.NamedTemporaryFile("r")
        command = [TIME, "-f", "%M", "-o", peak.name, MBPOLL, "-m", "tcp", "-p", str(port), "-a", "1", "-t", "4", "-0",
                   "-r", str(start), "-c", str(count), "-l", str(pacing), "127.0.0.1"]
        started.append((subprocess.Popen(command, stdout=out, stderr=subprocess.DEVNULL), out, peak, start))
    time.sleep(seconds)
    user = system = rss = 0
    rounds = []
    for child, out, peak, start in started:
        # time(1) ignores SIGINT while it waits: the client itself is told.
        for kid in child_of(child.pid):
            os.kill(kid, signal.SIGINT)
        _, usage = wait_bounded(child.pid, timeout)
        user += usage.ru_utime
        system += usage.ru_stime
        out.seek(0)
        rounds.append(sum(1 for line in out if line.startswith(f"[{start}]")))
        rss += int((peak.read().split() or ["0"])[-1])
        out.close()
        peak.close()
    return user, system, min(rounds), rss


def snapshots(command):
    """The JSON objects a client prints, one per round."""
    out = subprocess.run(command, capture_output=True, text=True, timeout=60, check=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def same_snapshot(args, port):
    """Both clients build the same JSON: same keys, same values (the update
    time aside, which is the time of each one's round)."""
    cmd = commands(args, port, 1)
    # The probe prints one object a round, the snapshot in it; the script the snapshot alone.
    a, b = snapshots(cmd["probe"])[0]["snapshot"], snapshots(cmd["python"])[0]
    if sorted(a) != sorted(b):
        sys.exit(f"the snapshots have different keys: {sorted(set(a) ^ set(b))}")
    # Numbers agree to single precision: enough to show the same decoding,
    # whether energies go through a float or a double.
    # The update time is the one text member.
    differ = [k for k in a if not isinstance(a[k], str) and not math.isclose(a[k], b[k], rel_tol=1e-6)]
    if differ:
        sys.exit("the snapshots differ: " + ", ".join(f"{k}: {a[k]} / {b[k]}" for k in differ))
    return len(a)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--lean", help="the lean host loop (bench/lean_host.cpp), optional")
    parser.add_argument("--wire", help="the wire's floor (bench/wire_floor.cpp), optional")
    parser.add_argument("--short", type=int, default=100)
    parser.add_argument("--long", type=int, default=2100)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--pacing", type=int, default=10, help="ms from one round's start to the next (paced runs)")
    parser.add_argument("--paced-short", type=int, default=50)
    parser.add_argument("--paced-long", type=int, default=550)
    parser.add_argument("--no-mbpoll", action="store_true", help="leave out the paced comparison")
    args = parser.parse_args()
    if not args.no_mbpoll and not os.access(MBPOLL, os.X_OK):
        sys.exit(f"{MBPOLL} is missing (scripts/bench.sh installs it), or pass --no-mbpoll")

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
        paced_runs = None if args.no_mbpoll else paced(args, port)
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
    if "wire" in runs:
        # The wire floor is what any client pays; the ratio to it is the best
        # any client could reach against the script on this machine.
        print(f"  CPU per round above the wire floor: probe {(per_round['probe'] - per_round['wire']) * 1e6:.1f} us, "
              f"python {(per_round['python'] - per_round['wire']) * 1e6:.1f} us; python / wire "
              f"{per_round['python'] / per_round['wire']:.1f} is the most any client can reach here")
    if paced_runs:
        report_paced(args, paced_runs)
    return 0


def paced(args, port):
    """Per client and repetition: (CPU s per round, user s per round, system s
    per round, peak RSS KiB), each the long run minus the short one."""
    link = f"127.0.0.1:{port}"
    ms = str(args.pacing)
    clients = {
        "probe": lambda n: [args.probe, "--tcp", link, "--rounds", str(n), "--interval", ms, "--json"],
        "python": lambda n: [PYTHON, os.path.join(HERE, "user_poller.py"), "--tcp", link, "--rounds", str(n),
                             "--interval", ms],
    }
    # The lean host loop and the wire's floor, paced alike, show what of the
    # probe's paced cost is the driver's and the link's, and what any client
    # pays for waking up to poll.
    if args.lean:
        clients["lean host"] = lambda n: [args.lean, "--tcp", link, "--rounds", str(n), "--interval", ms]
    if args.wire:
        clients["wire"] = lambda n: [args.wire, "--tcp", link, "--rounds", str(n), "--interval", ms]
    runs = {name: [] for name in list(clients) + ["mbpoll"]}
    for _ in range(args.repeat):
        for name, command in clients.items():
            s_user, s_sys, _ = measure(command(args.paced_short))
            l_user, l_sys, rss = measure(command(args.paced_long))
            rounds = args.paced_long - args.paced_short
            runs[name].append((((l_user + l_sys) - (s_user + s_sys)) / rounds, (l_user - s_user) / rounds,
                               (l_sys - s_sys) / rounds, rss))
        s_user, s_sys, s_rounds, _ = mbpoll_rounds(port, args.pacing, args.paced_short * args.pacing / 1000)
        l_user, l_sys, l_rounds, rss = mbpoll_rounds(port, args.pacing, args.paced_long * args.pacing / 1000)
        rounds = max(1, l_rounds - s_rounds)
        runs["mbpoll"].append((((l_user + l_sys) - (s_user + s_sys)) / rounds, (l_user - s_user) / rounds,
                               (l_sys - s_sys) / rounds, rss))
    return runs


def report_paced(args, runs):
    med = {name: [statistics.median(column) for column in zip(*r)] for name, r in runs.items()}
    print(f"Paced: one round every {args.pacing} ms, {args.paced_long} against {args.paced_short} rounds, median of "
          f"{args.repeat}; mbpoll polls each block in a process of its own (-l {args.pacing}), figures for both")
    for name, (cpu, user, system, rss) in med.items():
        print(f"  {name:9} CPU per round {cpu * 1e6:7.1f} us (user {user * 1e6:6.1f}, system {system * 1e6:6.1f})  "
              f"peak RSS {rss / 1024:5.1f} MiB")
    ratio = med["mbpoll"][0] / med["probe"][0]
    print(f"  CPU per round, mbpoll / probe        {ratio:5.2f}  budget >= {MBPOLL_BUDGET:.0f}  "
          f"{'PASS' if ratio >= MBPOLL_BUDGET else 'MISS'}   (user time alone {med['mbpoll'][1] / med['probe'][1]:.2f})")
    # On a busy machine each repetition's clients see about the same load: the
    # ratio within each repetition moves less than the medians' ratio.
    within = [m[0] / p[0] for m, p in zip(runs["mbpoll"], runs["probe"])]
    print(f"  CPU per round, mbpoll / probe within each repetition: median {statistics.median(within):.2f} "
          f"({', '.join(f'{r:.2f}' for r in within)})")
    print(f"  CPU per round, python / probe        {med['python'][0] / med['probe'][0]:5.1f}  (for comparison)")
    for name in [n for n in ("lean host", "wire") if n in med]:
        print(f"  CPU per round, probe above the {name:9} {(med['probe'][0] - med[name][0]) * 1e6:6.1f} us")


if __name__ == "__main__":
    sys.exit(main())
