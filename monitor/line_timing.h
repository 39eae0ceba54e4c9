// SPDX-License-Identifier: Apache-2.0
// The times the monitor cuts frames by, from the line's settings.
#pragma once

#include <optional>

#include "monitor/line_settings.h"
#include "monitor/micros.h"

namespace monitor {

struct LineTiming {
  double character_us = 0;  // one character on the line
  Micros pause_us = 0;      // t1.5: a longer pause inside a frame is flagged
  Micros frame_gap_us = 0;  // t3.5, or the override: a longer silence ends a frame
  // How late a read may hand over bytes that ended before it: a UART hands
  // over the last bytes of a frame once the line has been quiet for 4
  // characters, so a silence or a pause counts only beyond that.
  Micros read_slack_us = 0;
};

// `frame_gap_ms` replaces t3.5 when given (the user's --frame-gap).
LineTiming line_timing(const LineSettings& line, std::optional<double> frame_gap_ms = std::nullopt);

}  // namespace monitor
