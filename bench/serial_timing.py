"""How long characters and the RTU frame gap take on a serial line, as the
link reckons them (link/line.cpp): shared by the benchmarks that pace a pty
pair like a line."""


def char_ms(baud, bits=10):
    """One character: start bit, data bits, parity if any, stop bits (8N1: 10)."""
    return 1000.0 * bits / baud


def gap_ms(baud, bits=10):
    """t3.5, and a fixed 1.75 ms above 19200 baud."""
    return 1.75 if baud > 19200 else 3.5 * char_ms(baud, bits)
