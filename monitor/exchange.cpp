// SPDX-License-Identifier: Apache-2.0
#include "monitor/exchange.h"

namespace monitor {

// Maps a status to its fixed word; the switch has no default, and a value outside the enum ends in
// the empty string.
const char* status_name(Status status) {
  switch (status) {
    case Status::answered:
      return "answered";
    case Status::exception:
      return "exception";
    case Status::no_answer:
      return "no_answer";
    case Status::crc_error:
      return "crc_error";
    case Status::garbled:
      return "garbled";
    case Status::broadcast:
      return "broadcast";
  }
  return "";
}

}  // namespace monitor
