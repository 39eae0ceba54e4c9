# SPDX-License-Identifier: Apache-2.0
"""What the benchmarks that pace a pty pair like a serial line share: how
long characters and the RTU frame gap take, as the link reckons them
(link/line.cpp), and how a child they started is ended."""
import signal
import subprocess


def char_ms(baud, bits=10):
    """One character: start bit, data bits, parity if any, stop bits (8N1: 10)."""
    return 1000.0 * bits / baud


def gap_ms(baud, bits=10):
    """t3.5, and a fixed 1.75 ms above 19200 baud."""
    return 1.75 if baud > 19200 else 3.5 * char_ms(baud, bits)


def stop(process):
    """Ends a child by its pid, if it is still running: SIGTERM, then SIGKILL."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
