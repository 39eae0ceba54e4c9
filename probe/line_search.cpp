// SPDX-License-Identifier: Apache-2.0
#include "probe/line_search.h"

#include "probe/scanner.h"

namespace {

// Three good frames are too few, four of four settle, and four of five do not: one bad frame in
// the tally keeps the setting listening until its time is up.
bool settled(const monitor::Trial& trial) { return trial.frames >= settling_frames && trial.crc_good == trial.frames; }

}  // namespace

std::vector<monitor::LineSettings> candidate_lines() {
  std::vector<monitor::LineSettings> lines;
  for (const kvxlink::Settings& each : Scanner::common_lines(kvxlink::Settings{}))
    lines.push_back({each.baud, each.data_bits, each.parity, each.stop_bits});
  return lines;
}

// Tries each candidate on the same listener, changing only the line in a copy of `base`. A stop or
// a broken device returns at once, with no choice made, the current trial left out and the
// listener still at the setting being tried.
LineSearch search_line(LineListener& listener, const monitor::MonitorSettings& base, Display& display) {
  LineSearch search;
  for (const monitor::LineSettings& line : candidate_lines()) {
    monitor::MonitorSettings settings = base;
    settings.line = line;
    // A port that does not take a setting (an adapter above its chip's
    // speeds, a pseudo-terminal with parity) cannot be on a line at it.
    if (!listener.retune(settings)) {
      display.note("skipped " + monitor::line_text(line) + ": " + listener.error());
      continue;
    }
    std::vector<monitor::Frame> frames;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(listen_ms_per_setting);
    monitor::Trial trial{line};
    while (std::chrono::steady_clock::now() < until && !settled(trial)) {
      monitor::Heard heard;
      // Short waits of 10 ms let the loop check its deadline and the tally often.
      const LineListener::Step step = listener.step(10, heard);
      frames.insert(frames.end(), heard.frames.begin(), heard.frames.end());
      // Tuning in mid-frame cuts the first one: the setting is not to blame.
      if (!frames.empty() && !frames.front().ok() && frames.size() == heard.frames.size()) frames.erase(frames.begin());
      // Tallied afresh over all frames kept at this setting; the byte count still includes the
      // bytes of a dropped first frame.
      trial = monitor::tally(line, listener.bytes(), frames);
      if (step == LineListener::Step::stopped) {
        search.stopped = true;
        return search;
      }
      if (step == LineListener::Step::broken) {
        search.broken = true;
        return search;
      }
    }
    display.note("listened at " + monitor::line_text(line) + ": " + std::to_string(trial.bytes) + " bytes, " +
                 std::to_string(trial.frames) + " frames, " + std::to_string(trial.crc_good) + " CRCs good");
    search.trials.push_back(trial);
    // A settled line ends the search, so later candidates are never tried.
    if (settled(trial)) break;
  }
  search.choice = monitor::choose_line(search.trials);
  if (search.choice.verdict == monitor::LineChoice::Verdict::chosen) {
    monitor::MonitorSettings settings = base;
    // The choice indexes the trials, not the candidates: if the first candidate was skipped, trial
    // 0 is the second one.
    settings.line = search.trials[search.choice.chosen].line;
    // The listener is still at the last setting tried, which need not be the chosen one; retuning
    // also starts it with a fresh monitor and a byte count of zero.
    if (!listener.retune(settings)) search.broken = true;
  }
  return search;
}
