// SPDX-License-Identifier: Apache-2.0
// The line under the Modbus frames: serial speeds, RTU's silence between
// frames, and input that arrived when no answer was awaited.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "link/port.h"

namespace kvxlink::line {

using kvxlink::Clock;

// The termios speed constant for a line speed in baud, 0 when the port
// cannot be set to that speed.
unsigned baud_constant(int baud);

// Time one character takes on the line: start bit, data bits, parity bit if
// any, stop bits.
double char_ms(int baud, int data_bits, char parity, int stop_bits);

// The silence that ends an RTU frame: 3.5 character times, and a fixed
// 1.75 ms above 19200 baud, where 3.5 characters get shorter than a UART's
// timing is reliable.
double frame_gap_ms(int baud, int data_bits, char parity, int stop_bits);

// Sets both directions of a serial device to `baud` and reads the setting
// back. False, with errno set, when the port does not take it.
bool set_speed(int fd, int baud);

// How each character is framed on the line: data bits, parity, stop bits.
struct CharFraming {
  int data_bits = 8;
  char parity = 'N';  // 'N', 'E' or 'O'
  int stop_bits = 1;
};
// "8E1".
std::string framing_text(const CharFraming& framing);
// The framing termios control flags (c_cflag) stand for.
CharFraming framing_of(unsigned control_flags);
// What of `wanted` a port that runs `got` did not take, in words ("parity E",
// "7 data bits, 2 stop bits"); empty when it took it all.
std::string framing_not_taken(const CharFraming& wanted, const CharFraming& got);
// The framing the serial device runs, read back. False, with errno set, when
// it cannot be read.
bool read_framing(int fd, CharFraming& got);

// What waiting for a quiet line found.
struct Quiet {
  enum class Result { quiet, busy, broken, interrupted };
  Result result = Result::quiet;
  std::size_t discarded = 0;  // bytes read and thrown away
  std::string error;          // when broken
  Clock::time_point last_byte;
};

// Told of every piece of input thrown away.
using Discard = std::function<void(const std::uint8_t* bytes, std::size_t length)>;

// Reads and discards input until none has arrived for `quiet_ms`, counting
// from `since` (the last time the line was heard), or, once bytes have come,
// for `quiet_after_bytes_ms` from the last byte. Gives up at `give_up` if
// bytes keep coming (busy), however fast. A port that fails or hangs up is
// broken; the caller's interrupt ends it at once.
Quiet wait_quiet(Port& port, Clock::time_point since, double quiet_ms, double quiet_after_bytes_ms,
                 Clock::time_point give_up, const Discard& discard);

// Discards whatever input has already arrived, without waiting (of a peer
// that never pauses, what one read takes).
Quiet discard_pending(Port& port, const Discard& discard);

}  // namespace kvxlink::line
