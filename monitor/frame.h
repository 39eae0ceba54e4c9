// SPDX-License-Identifier: Apache-2.0
// One frame as the framer cut it from the line: its bytes, when it was on the
// line, and whether it passed its CRC.
#pragma once

#include <cstdint>
#include <vector>

#include "monitor/micros.h"

namespace monitor {

// Why bytes are not a frame to decode.
enum class Fault {
  none,       // the CRC holds
  crc,        // as long as its function says, or longer, and the CRC fails
  truncated,  // shorter than its function says: the sender stopped or silence cut it
  noise,      // no unit address and function the monitor knows, or too short
};

// "CRC", "truncated", "noise"; "" for none.
const char* fault_name(Fault fault);

struct Frame {
  std::vector<std::uint8_t> bytes;
  Micros start_us = 0;  // the first byte's start on the line, as the arrival times tell it
  Micros end_us = 0;    // the last byte's end
  Fault fault = Fault::none;
  // The longest silence between two of its bytes that the arrival times
  // prove (beyond what a late read can hide).
  Micros longest_pause_us = 0;
  bool paused = false;  // that silence was longer than t1.5

  bool ok() const { return fault == Fault::none; }
};

}  // namespace monitor
