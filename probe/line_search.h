// SPDX-License-Identifier: Apache-2.0
// The line's settings found from its traffic: the listener is tuned to each
// of the settings --scan-lines tries in turn and hears the line a while at
// each; the one whose frames pass their CRC is kept (monitor/line_choice.h).
#pragma once

#include <vector>

#include "monitor/line_choice.h"
#include "probe/display.h"
#include "probe/line_listener.h"

// How long the listener hears the line at each setting, unless it is
// settled sooner: a few of a polling master's frames.
constexpr int listen_ms_per_setting = 1500;
// Frames, every one passing its CRC, that settle a setting at once.
constexpr std::size_t settling_frames = 4;

struct LineSearch {
  monitor::LineChoice choice;
  std::vector<monitor::Trial> trials;
  bool stopped = false;  // a stop came first
  bool broken = false;   // the device failed; the listener's error() says why
};

// The settings tried, in order.
std::vector<monitor::LineSettings> candidate_lines();

// Leaves the listener at the chosen setting when there is one.
LineSearch search_line(LineListener& listener, const monitor::MonitorSettings& base, Display& display);
