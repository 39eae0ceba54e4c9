// SPDX-License-Identifier: Apache-2.0
#include "monitor/frame.h"

namespace monitor {

// Maps a fault to a short word, with an empty string for no fault and for a value outside the
// enum.
const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::none:
      return "";
    case Fault::crc:
      return "CRC";
    case Fault::truncated:
      return "truncated";
    case Fault::noise:
      return "noise";
  }
  return "";
}

}  // namespace monitor
