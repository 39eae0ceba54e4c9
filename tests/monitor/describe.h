// SPDX-License-Identifier: Apache-2.0
// Frames and exchanges in a few words, so that a case's expectations read as
// a table: "1 3 5505 64 answered", "? 2 3 garbled", "GNG".
#pragma once

#include <string>
#include <vector>

#include "monitor/exchange.h"
#include "monitor/frame.h"

namespace line_script {

// Unit, function, address, count and status ("exception 2" with its code;
// "paused" after a frame of it paused past t1.5); "?" first for a frame no
// request was heard for: its unit, function and status.
std::string describe(const monitor::Exchange& exchange);
std::vector<std::string> describe(const std::vector<monitor::Exchange>& exchanges);
// A letter a frame: G good, C CRC, T truncated, N noise.
std::string faults(const std::vector<monitor::Frame>& frames);

}  // namespace line_script
