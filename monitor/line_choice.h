// SPDX-License-Identifier: Apache-2.0
// Finding a line's settings from its traffic: the monitor listens a while at
// each candidate setting, and the one whose frames pass their CRC is the
// line's. Pure: what was heard at each setting in, the choice and its
// evidence out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "monitor/frame.h"
#include "monitor/line_settings.h"

namespace monitor {

// What listening at one setting heard.
struct Trial {
  LineSettings line;
  std::size_t bytes = 0;
  std::size_t frames = 0;  // frames and stretches of bad bytes
  std::size_t crc_good = 0;
};

// The frames the framer cut at `line` from `bytes` bytes, counted.
Trial tally(const LineSettings& line, std::size_t bytes, const std::vector<Frame>& frames);

struct LineChoice {
  enum class Verdict {
    chosen,      // `chosen` is the trial's index
    no_traffic,  // no byte at any setting
    no_frames,   // bytes, but no setting gave frames that pass their CRC
  };
  Verdict verdict = Verdict::no_traffic;
  std::size_t chosen = 0;
  std::string evidence;  // what it rests on, or what to check
};

// A setting needs this many CRC-good frames to be chosen: one could be a
// stray match at a wrong speed.
constexpr std::size_t least_good_frames = 2;

// The trial with the largest share of CRC-good frames among those with at
// least `least_good_frames`, the most good frames breaking a tie, then the
// earlier.
LineChoice choose_line(const std::vector<Trial>& trials);

}  // namespace monitor
