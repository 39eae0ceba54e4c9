// SPDX-License-Identifier: Apache-2.0
#include "monitor/bursts.h"

namespace monitor {

// Words the note for a bursty line; the hold is rounded to the nearest millisecond, so 15600 us
// reads as 16 ms and 499 us as 0.
std::string burst_note(const std::string& port, const Bursts& bursts) {
  const Micros ms = (bursts.longest_hold_us + 500) / 1000;
  return "bytes arrive in bursts (held up to " + std::to_string(ms) +
         " ms): frames are cut by the length their function gives, latencies are accurate to the hold; on a USB "
         "adapter the hold is /sys/bus/usb-serial/devices/" +
         port + "/latency_timer (ms; 1 is the shortest)";
}

}  // namespace monitor
