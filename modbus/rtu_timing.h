// SPDX-License-Identifier: Apache-2.0
// RTU's timing on a serial line: how long a character takes and the two
// silences the protocol names, t1.5 (the most a frame may pause between two
// of its characters) and t3.5 (the least that ends a frame). Above 19200 baud
// the protocol fixes them at 0.75 and 1.75 ms, where counting characters gets
// shorter than a UART's timing is reliable. Inline, so that a layer can use
// them without linking anything.
#pragma once

namespace modbus {

// Above this speed the silences are fixed times.
constexpr int rtu_fixed_timing_above_baud = 19200;

// Start bit, data bits, parity bit if any (`parity` 'N', 'E' or 'O'), stop
// bits, at `baud`; 0 for a speed of 0 or less.
constexpr double rtu_character_ms(int baud, int data_bits, char parity, int stop_bits) {
  return baud > 0 ? 1000.0 * (1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits) / baud : 0.0;
}

// t1.5: a longer pause inside a frame breaks it.
constexpr double rtu_inter_character_ms(int baud, int data_bits, char parity, int stop_bits) {
  return baud > rtu_fixed_timing_above_baud ? 0.75 : 1.5 * rtu_character_ms(baud, data_bits, parity, stop_bits);
}

// t3.5: the silence that ends a frame.
constexpr double rtu_frame_gap_ms(int baud, int data_bits, char parity, int stop_bits) {
  return baud > rtu_fixed_timing_above_baud ? 1.75 : 3.5 * rtu_character_ms(baud, data_bits, parity, stop_bits);
}

}  // namespace modbus
