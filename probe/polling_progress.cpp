// SPDX-License-Identifier: Apache-2.0
#include "probe/polling_progress.h"

// Words a stop by testing the run's stages in order, writes, then the gap before polling, then
// rounds, so each test relies on the earlier ones having failed.
std::string interruption_text(const std::string& by, const PollingProgress& p) {
  if (p.writes_sent < p.writes)
    return by + " during the writes: " + std::to_string(p.writes_sent) + " of " + std::to_string(p.writes) +
           " sent, no round polled";
  if (!p.polling) return by + " after the writes, before polling";
  const std::string of = p.rounds > 0 ? " of " + std::to_string(p.rounds) : "";
  const std::string done =
      std::to_string(p.rounds_done) + of + (p.rounds_done == 1 && of.empty() ? " round" : " rounds") + " done";
  // Equal counts mean no round is under way: 2 and 2 of 5 gives "waiting for round 3; 2 of 5
  // rounds done".
  if (p.rounds_done == p.round) return by + " waiting for round " + std::to_string(p.round + 1) + "; " + done;
  const std::string where = p.cut_short ? ", " + p.at + "'s round cut short" : p.meters > 1 ? ", before " + p.at : "";
  return by + " in round " + std::to_string(p.round) + where + "; " + done;
}
