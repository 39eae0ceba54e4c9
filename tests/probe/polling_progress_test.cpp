// SPDX-License-Identifier: Apache-2.0
// The line a stop prints: where it found the run and what was done by then,
// for every place a signal can land in a polling run.
#include <string>

#include <gtest/gtest.h>

#include "probe/polling_progress.h"

namespace {

// One row pairs a run's state with the tail of the line expected for it. The test supplies the
// "interrupted by SIGTERM " prefix itself, so a row holds only what follows it.
struct StopCase {
  const char* where;
  PollingProgress progress;
  const char* line;
};

// The arguments go by position, and the neighbouring round and done have the same type, so
// swapping them still compiles. While polling, equal values mean the run waits: 3 and 3 give
// "waiting for round 4", while 3 and 2 are inside round 3.
PollingProgress progress(std::size_t writes, std::size_t sent, bool polling, long long rounds, long long round,
                         long long done, std::size_t meters, const char* at, bool cut_short) {
  PollingProgress p;
  p.writes = writes;
  p.writes_sent = sent;
  p.polling = polling;
  p.rounds = rounds;
  p.round = round;
  p.rounds_done = done;
  p.meters = meters;
  p.at = at;
  p.cut_short = cut_short;
  return p;
}

TEST(StopLine, SaysWhereTheStopFoundTheRun) {
  // While polling, rounds at 0 means no set count, so the line drops the total: "3 rounds done"
  // instead of "3 of 5 rounds done".
  const StopCase cases[] = {
      {"in the writes", progress(4, 1, false, 1, 0, 0, 2, "", false),
       "during the writes: 1 of 4 sent, no round polled"},
      {"after the writes", progress(2, 2, false, 0, 0, 0, 1, "", false), "after the writes, before polling"},
      {"before polling, no writes", progress(0, 0, false, 0, 0, 0, 1, "", false), "after the writes, before polling"},
      {"between rounds, no end", progress(0, 0, true, 0, 1, 1, 1, "", false), "waiting for round 2; 1 round done"},
      {"between rounds, of a count", progress(0, 0, true, 5, 3, 3, 1, "", false),
       "waiting for round 4; 3 of 5 rounds done"},
      {"a round cut short", progress(0, 0, true, 5, 3, 2, 2, "slave 2", true),
       "in round 3, slave 2's round cut short; 2 of 5 rounds done"},
      {"between two meters", progress(0, 0, true, 0, 2, 1, 3, "unit 7", false),
       "in round 2, before unit 7; 1 round done"},
      {"one meter, in its round", progress(0, 0, true, 0, 4, 3, 1, "", false), "in round 4; 3 rounds done"},
      {"the first round", progress(0, 0, true, 1, 1, 0, 1, "", false), "in round 1; 0 of 1 rounds done"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(interruption_text("interrupted by SIGTERM", c.progress), std::string("interrupted by SIGTERM ") + c.line);
  }
}

}  // namespace
