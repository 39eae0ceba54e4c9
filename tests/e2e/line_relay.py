#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""An RS-485 line on pseudo-terminals, for the monitor's end-to-end tests: a
master's end, a meter's end and a listening end. What the master sends
reaches the meter, what the meter sends reaches the master, and the
listening end hears both directions, a byte every character time of the
line, as a receiver on the bus would. Whatever is written to the listening
end is counted (it must stay 0: a listener never transmits) and reported on
standard output when the relay ends (SIGTERM, by its pid).

Prints "READY" once the three ends are there (links named master, meter,
listen in the given directory)."""
import argparse
import os
import select
import signal
import sys
import threading
import time
import tty


class End:
    def __init__(self, directory, name):
        self.master, self.slave = os.openpty()
        # Raw from the start: no echo, no line editing, before anyone opens it.
        tty.setraw(self.slave)
        self.link = os.path.join(directory, name)
        os.symlink(os.ttyname(self.slave), self.link)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("directory")
    parser.add_argument("--char-us", type=float, default=1042.0, help="one character on the line (9600 8N1: 1042)")
    parser.add_argument(
        "--listener-burst-ms", type=float, default=0, help="hand the listener its bytes in bursts, as a USB adapter does"
    )
    args = parser.parse_args()
    # The pacing thread gets the interpreter back soon after its sleeps.
    sys.setswitchinterval(0.0005)
    ends = {name: End(args.directory, name) for name in ("master", "meter", "listen")}
    os.set_blocking(ends["listen"].master, False)
    written_by_listener = [0]
    lock = threading.Lock()
    stop = threading.Event()
    # One bus: bytes go out one at a time, in the order they were sent.
    line_free = [time.monotonic()]

    def on_line(chunk, to, contiguous):
        """The chunk's bytes one character time apart, from when the line is
        free. A late wake-up hands over the bytes that came due meanwhile at
        once, as a UART does: the bytes stay a character apart on the line,
        whatever this process's own scheduling."""
        char = args.char_us / 1e6
        with lock:
            # Bytes the sender wrote while the ones before were still on the
            # line follow them without a gap, as from a UART's buffer.
            start = line_free[0] if contiguous else max(line_free[0], time.monotonic())
            line_free[0] = start + len(chunk) * char
        sent = 0
        while sent < len(chunk):
            due = min(len(chunk), int((time.monotonic() - start) / char))
            if due > sent:
                # The listener first: the other end may answer the moment it
                # has the last byte, and its answer must not overtake it.
                if args.listener_burst_ms > 0:
                    with lock:
                        held.append(chunk[sent:due])
                else:
                    to_listener(chunk[sent:due])
                os.write(to.master, chunk[sent:due])
                sent = due
            else:
                time.sleep(max(0.0, start + (sent + 1) * char - time.monotonic()))

    held = []

    def to_listener(data):
        try:
            os.write(ends["listen"].master, data)
        except BlockingIOError:  # nobody listens now: the bus does not wait for a listener
            pass

    def bursts():
        while not stop.is_set():
            time.sleep(args.listener_burst_ms / 1000.0)
            with lock:
                data = b"".join(held)
                held.clear()
            if data:
                to_listener(data)

    def relay(source, to):
        contiguous = False
        while not stop.is_set():
            ready, _, _ = select.select([source.master], [], [], 0.2)
            if not ready:
                contiguous = False
                continue
            try:
                chunk = os.read(source.master, 4096)
            except OSError:  # the other side closed its end for now
                time.sleep(0.01)
                continue
            on_line(chunk, to, contiguous)
            # More already there: it came while these bytes were on the line.
            contiguous = bool(select.select([source.master], [], [], 0)[0])

    def listener():
        while not stop.is_set():
            ready, _, _ = select.select([ends["listen"].master], [], [], 0.2)
            if not ready:
                continue
            try:
                chunk = os.read(ends["listen"].master, 4096)
            except OSError:
                time.sleep(0.01)
                continue
            written_by_listener[0] += len(chunk)

    def finish(*_):
        stop.set()
        print(f"LISTENER WROTE {written_by_listener[0]}", flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    for target, source, to in (
        (relay, ends["master"], ends["meter"]),
        (relay, ends["meter"], ends["master"]),
        (listener, None, None),
    ) + (((bursts, None, None),) if args.listener_burst_ms > 0 else ()):
        threading.Thread(target=target, args=() if source is None else (source, to), daemon=True).start()
    print("READY", flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
