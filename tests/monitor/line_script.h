// SPDX-License-Identifier: Apache-2.0
// A serial line in virtual time for the monitor's tests, fuzzer and
// benchmark: frames sent one after another with the silence before each, the
// bytes on the line at its character time, handed to the listener as a
// serial driver would (each byte as it ends, in reads of a UART's FIFO, or in
// a USB adapter's bursts); and the frames themselves, built by the protocol's
// rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "monitor/line_monitor.h"
#include "monitor/line_settings.h"
#include "monitor/micros.h"

namespace line_script {

using Bytes = std::vector<std::uint8_t>;
using monitor::Micros;

struct Send {
  Bytes bytes;
  Micros silence_us = 5000;  // from the end of the previous frame
  // A pause of `pause_us` after byte `pause_after` of this frame.
  std::size_t pause_after = 0;
  Micros pause_us = 0;
};

enum class Delivery {
  each_byte,   // a read a byte, as it ends
  fifo,        // reads of up to 14 bytes, or what a silence of 4 characters leaves
  usb_bursts,  // whatever arrived, every 16 ms
};
const char* delivery_name(Delivery delivery);

struct Read {
  Bytes bytes;
  Micros at_us = 0;
};

// When each byte of `sends` ends on the line, starting at 0.
std::vector<Micros> byte_ends(const std::vector<Send>& sends, const monitor::LineSettings& line);
std::vector<Read> deliver(const std::vector<Send>& sends, const monitor::LineSettings& line, Delivery delivery);

// Feeds the reads to `monitor` with a quiet tick every `tick_us` between
// them, then a quiet second and the end.
monitor::Heard listen(monitor::LineMonitor& monitor, const std::vector<Read>& reads, Micros tick_us = 5000);

// Frames, their CRC added.
Bytes with_crc(Bytes body);
Bytes read_request(int unit, int function, int address, int count);
Bytes read_answer(int unit, int function, const std::vector<std::uint16_t>& words);
Bytes write_single(int unit, int address, int value);
Bytes write_run(int unit, int address, const std::vector<std::uint16_t>& words);
Bytes write_run_answer(int unit, int address, int count);
Bytes exception_answer(int unit, int function, int code);
// `count` words 0x0100 * i + first, so that every answer differs.
std::vector<std::uint16_t> words(int count, int first = 0);

}  // namespace line_script
