// SPDX-License-Identifier: Apache-2.0
#include "monitor/line_choice.h"

#include <optional>

namespace monitor {
namespace {

// Turns the trials at several line settings into one choice with its evidence. tally counts the
// frames cut at a setting and those whose CRC holds; choose_line ranks the trials with better and
// keeps the top two, which this function puts into words. When no trial has enough good frames,
// whether a byte was heard at all decides between the two failure verdicts.
std::string heard(const Trial& trial) {
  return line_text(trial.line) + ": " + std::to_string(trial.frames) + " frames heard, " +
         std::to_string(trial.crc_good) + " CRCs good";
}

// a before b: a larger share of good frames, or as large and more of them.
bool better(const Trial& a, const Trial& b) {
  // Shares are compared by cross-multiplying, which needs no division or rounding: 9 good of 10
  // against 4 of 4 gives 36 against 40, so the second is better.
  const std::size_t left = a.crc_good * b.frames;
  const std::size_t right = b.crc_good * a.frames;
  if (left != right) return left > right;
  return a.crc_good > b.crc_good;
}

}  // namespace

Trial tally(const LineSettings& line, std::size_t bytes, const std::vector<Frame>& frames) {
  Trial trial;
  trial.line = line;
  trial.bytes = bytes;
  trial.frames = frames.size();
  for (const Frame& frame : frames)
    if (frame.ok()) ++trial.crc_good;
  return trial;
}

LineChoice choose_line(const std::vector<Trial>& trials) {
  LineChoice choice;
  std::optional<std::size_t> best;
  std::optional<std::size_t> second;
  bool any_bytes = false;
  for (std::size_t i = 0; i < trials.size(); ++i) {
    any_bytes = any_bytes || trials[i].bytes > 0;
    // Skipped only after any_bytes is updated, so a trial with too few good frames still counts as
    // traffic.
    if (trials[i].crc_good < least_good_frames) continue;
    if (!best || better(trials[i], trials[*best])) {
      // The old best becomes the runner-up. better is strict, so on a full tie the earlier trial
      // stays best.
      second = best;
      best = i;
    } else if (!second || better(trials[i], trials[*second])) {
      second = i;
    }
  }
  if (best) {
    choice.verdict = LineChoice::Verdict::chosen;
    choice.chosen = *best;
    choice.evidence = heard(trials[*best]);
    if (second) choice.evidence += "; next best " + heard(trials[*second]);
    return choice;
  }
  if (!any_bytes) {
    choice.verdict = LineChoice::Verdict::no_traffic;
    choice.evidence =
        "no byte heard at any setting: check that the master is polling, that A and B reach the adapter, and "
        "that this is the adapter's port";
    return choice;
  }
  choice.verdict = LineChoice::Verdict::no_frames;
  choice.evidence =
      "bytes heard, but no frame passed its CRC at any setting: check A and B are not swapped, the line's "
      "termination and bias, and that its speed is one of those tried (or give --baud)";
  return choice;
}

}  // namespace monitor
