// SPDX-License-Identifier: Apache-2.0
// A serial line's settings, as the monitor listens with them.
#pragma once

#include <string>

namespace monitor {

struct LineSettings {
  int baud = 9600;
  int data_bits = 8;
  char parity = 'N';  // 'N', 'E' or 'O'
  int stop_bits = 1;
};

// "9600 8N1".
std::string line_text(const LineSettings& line);

}  // namespace monitor
