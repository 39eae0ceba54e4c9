// SPDX-License-Identifier: Apache-2.0
#include "tests/monitor/line_script.h"

#include <cmath>

#include "modbus/protocol.h"
#include "monitor/line_timing.h"

namespace line_script {
namespace {

// Turns scripted sends into timed reads and plays them to a monitor, in computed time with no
// clock or port. byte_ends reckons when the bytes end from the line's character time, deliver
// groups the same bytes into reads by the chosen delivery, and listen feeds the reads with quiet
// ticks between them. deliver relies on byte_ends giving one time per byte, in sending order. The
// frame builders lay out a body with head and put, then with_crc closes it.
constexpr std::size_t fifo_bytes = 14;
constexpr double fifo_timeout_characters = 4;
constexpr Micros usb_period_us = 16000;

Micros at(double us) { return static_cast<Micros>(std::llround(us)); }

}  // namespace

const char* delivery_name(Delivery delivery) {
  switch (delivery) {
    case Delivery::each_byte:
      return "each byte";
    case Delivery::fifo:
      return "FIFO";
    case Delivery::usb_bursts:
      return "USB bursts";
  }
  return "";
}

// The running time stays a double and only the stored ends are rounded: at 115200 8N1 a character
// is 86.8 us, and rounding each to 87 would drift by about 26 us over 133 bytes.
std::vector<Micros> byte_ends(const std::vector<Send>& sends, const monitor::LineSettings& line) {
  const double character = monitor::line_timing(line).character_us;
  std::vector<Micros> ends;
  double now = 0;
  for (const Send& send : sends) {
    now += static_cast<double>(send.silence_us);
    for (std::size_t i = 0; i < send.bytes.size(); ++i) {
      now += character;
      ends.push_back(at(now));
      // pause_after counts bytes from 1, so 10 puts the pause between the tenth and the eleventh,
      // and 0 matches none.
      if (send.pause_us > 0 && i + 1 == send.pause_after) now += static_cast<double>(send.pause_us);
    }
  }
  return ends;
}

std::vector<Read> deliver(const std::vector<Send>& sends, const monitor::LineSettings& line, Delivery delivery) {
  Bytes all;
  for (const Send& send : sends) all.insert(all.end(), send.bytes.begin(), send.bytes.end());
  const std::vector<Micros> ends = byte_ends(sends, line);
  const Micros fifo_timeout = at(fifo_timeout_characters * monitor::line_timing(line).character_us);
  std::vector<Read> reads;
  for (std::size_t i = 0; i < all.size(); ++i) {
    Micros when = ends[i];
    switch (delivery) {
      case Delivery::each_byte:
        break;
      case Delivery::fifo: {
        // Handed over when the FIFO is full, or when the line has been
        // quiet for four characters after the byte.
        if (reads.empty() || reads.back().at_us >= 0) reads.push_back(Read{{}, -1});
        reads.back().bytes.push_back(all[i]);
        // Measured end to end, so the next byte's own character counts in the gap. Testing for the
        // last byte first keeps ends[i + 1] in range and leaves no read at -1.
        const bool quiet_after = i + 1 == all.size() || ends[i + 1] - ends[i] > fifo_timeout;
        if (reads.back().bytes.size() == fifo_bytes)
          reads.back().at_us = ends[i];
        else if (quiet_after)
          reads.back().at_us = ends[i] + fifo_timeout;
        continue;
      }
      case Delivery::usb_bursts:
        // Rounds up to a strictly later multiple: a byte ending at 6042 is read at 16000, one
        // ending at 16000 at 32000.
        when = (ends[i] / usb_period_us + 1) * usb_period_us;
        break;
    }
    if (!reads.empty() && reads.back().at_us == when)
      reads.back().bytes.push_back(all[i]);
    else
      reads.push_back(Read{{all[i]}, when});
  }
  return reads;
}

monitor::Heard listen(monitor::LineMonitor& monitor, const std::vector<Read>& reads, Micros tick_us) {
  monitor::Heard heard;
  Micros now = 0;
  for (const Read& read : reads) {
    // Ticks count from the last read and stop short of the next: between reads at 6042 and 20000
    // they fall at 11042 and 16042. tick_us must be above zero, or this loop would not end.
    for (; now + tick_us < read.at_us; now += tick_us) monitor.quiet(now + tick_us, heard);
    monitor.feed(read.bytes.data(), read.bytes.size(), read.at_us, heard);
    now = read.at_us;
  }
  monitor.quiet(now + 1000000, heard);
  monitor.finish(now + 1000000, heard);
  return heard;
}

Bytes with_crc(Bytes body) {
  body.resize(body.size() + modbus::crc_size);
  // The body has already grown by the CRC's room, so the sum leaves those bytes out.
  modbus::put_crc(&body[body.size() - modbus::crc_size], modbus::crc16(body.data(), body.size() - modbus::crc_size));
  return body;
}

namespace {

Bytes head(int unit, int function) { return {static_cast<std::uint8_t>(unit), static_cast<std::uint8_t>(function)}; }

// High byte first: 5505 is 0x1581 and goes out as 0x15, 0x81.
void put(Bytes& b, int value) {
  b.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  b.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

}  // namespace

Bytes read_request(int unit, int function, int address, int count) {
  Bytes b = head(unit, function);
  put(b, address);
  put(b, count);
  return with_crc(b);
}

Bytes read_answer(int unit, int function, const std::vector<std::uint16_t>& registers) {
  Bytes b = head(unit, function);
  // One byte holds the count, so 127 registers are the limit; 64 give 128, in a frame of 133
  // bytes.
  b.push_back(static_cast<std::uint8_t>(2 * registers.size()));
  for (std::uint16_t r : registers) put(b, r);
  return with_crc(b);
}

Bytes write_single(int unit, int address, int value) {
  Bytes b = head(unit, modbus::fc_write_single_register);
  put(b, address);
  put(b, value);
  return with_crc(b);
}

Bytes write_run(int unit, int address, const std::vector<std::uint16_t>& registers) {
  Bytes b = head(unit, modbus::fc_write_multiple_registers);
  put(b, address);
  put(b, static_cast<int>(registers.size()));
  b.push_back(static_cast<std::uint8_t>(2 * registers.size()));
  for (std::uint16_t r : registers) put(b, r);
  return with_crc(b);
}

Bytes write_run_answer(int unit, int address, int count) {
  Bytes b = head(unit, modbus::fc_write_multiple_registers);
  put(b, address);
  put(b, count);
  return with_crc(b);
}

Bytes exception_answer(int unit, int function, int code) {
  Bytes b = head(unit, function | modbus::exception_bit);
  b.push_back(static_cast<std::uint8_t>(code));
  return with_crc(b);
}

std::vector<std::uint16_t> words(int count, int first) {
  std::vector<std::uint16_t> w;
  for (int i = 0; i < count; ++i) w.push_back(static_cast<std::uint16_t>(0x0100 * i + first));
  return w;
}

}  // namespace line_script
