// SPDX-License-Identifier: Apache-2.0
#include "monitor/line_settings.h"

namespace monitor {

// Writes the settings in short form; the parity is appended to a string, so it stays a letter.
std::string line_text(const LineSettings& line) {
  return std::to_string(line.baud) + " " + std::to_string(line.data_bits) + line.parity +
         std::to_string(line.stop_bits);
}

}  // namespace monitor
