// SPDX-License-Identifier: Apache-2.0
// Bytes that reach the monitor in bursts: a read returning more than the line
// could carry in a frame gap means the bytes were held on the way (a USB
// adapter's latency timer, 16 ms by default on the common chips), so arrival
// times no longer show the silences between frames. The framer then cuts by
// length, and the user is told once where the adapter's setting is.
#pragma once

#include <cstddef>
#include <string>

#include "monitor/micros.h"

namespace monitor {

struct Bursts {
  std::size_t count = 0;       // reads that held more than a frame gap of the line's time
  Micros longest_hold_us = 0;  // the longest a byte of one was held before it arrived
};

// The one-time note for a line whose bytes came in bursts, naming the
// adapter's setting for `port` ("ttyUSB0").
std::string burst_note(const std::string& port, const Bursts& bursts);

}  // namespace monitor
