// SPDX-License-Identifier: Apache-2.0
#include "monitor/line_timing.h"

#include <cmath>

#include "modbus/rtu_timing.h"

namespace monitor {
namespace {

// A UART's receive timeout, in characters.
constexpr double receive_timeout_characters = 4;

// Rounds to the nearest microsecond: 1.5626 ms becomes 1563.
Micros micros(double ms) { return static_cast<Micros>(std::llround(ms * 1000.0)); }

}  // namespace

LineTiming line_timing(const LineSettings& line, std::optional<double> frame_gap_ms) {
  LineTiming timing;
  // Stays a fraction because the framer multiplies it before rounding: 1041.67 us rounded to 1042
  // first would be 33 us off after 100 characters.
  timing.character_us = 1000.0 * modbus::rtu_character_ms(line.baud, line.data_bits, line.parity, line.stop_bits);
  timing.pause_us = micros(modbus::rtu_inter_character_ms(line.baud, line.data_bits, line.parity, line.stop_bits));
  timing.frame_gap_us = micros(
      frame_gap_ms ? *frame_gap_ms : modbus::rtu_frame_gap_ms(line.baud, line.data_bits, line.parity, line.stop_bits));
  // Divided by 1000 because micros takes milliseconds: 4 characters of 1041.67 us give 4167 us.
  timing.read_slack_us = micros(receive_timeout_characters * timing.character_us / 1000.0);
  return timing;
}

}  // namespace monitor
