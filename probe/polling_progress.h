// SPDX-License-Identifier: Apache-2.0
// Where a polling run is, for the line that says what a stop interrupted.
#pragma once

#include <cstddef>
#include <string>

struct PollingProgress {
  std::size_t writes = 0;  // asked for: every write to every meter
  std::size_t writes_sent = 0;
  bool polling = false;
  long long rounds = 0;  // asked for; 0: until stopped
  long long round = 0;   // under way or just done
  long long rounds_done = 0;
  std::size_t meters = 1;
  std::string at;  // the meter whose round a stop cut short, or the next one
  bool cut_short = false;
};

// "interrupted by SIGINT in round 3, slave 2's round cut short; 2 of 5
// rounds done": `by` (stop_cause()), then where the stop found the run.
std::string interruption_text(const std::string& by, const PollingProgress& progress);
