// SPDX-License-Identifier: Apache-2.0
// The monitor on the screen. Piped (or with --json), a line an exchange and
// each driver round with its view, as they come. On a terminal one screen
// redrawn in place: the per-unit table, the last exchanges, and each unit's
// last driver round with its view.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <string>

#include "monitor/unit_stats.h"
#include "probe/display.h"
#include "probe/options.h"
#include "probe/round_sink.h"

class MonitorScreen : public RoundSink {
 public:
  // `redraw`: a terminal to redraw; `bodies`: print the driver rounds' views.
  MonitorScreen(Display& display, const monitor::UnitStats& stats, View view, bool redraw, bool bodies);

  void completed(const RoundCompleted& round) override;
  void failed(const RoundFailed& round) override;
  void finished(const RunEnd& end) override;
  void exchange(const ExchangeHeard& heard) override;

 private:
  void draw(bool now);

  Display& display_;
  const monitor::UnitStats& stats_;
  View view_;
  bool redraw_;
  bool bodies_;
  std::deque<std::string> recent_;     // the last exchanges' lines
  std::map<int, std::string> rounds_;  // by unit: its last round's line and view
  std::chrono::steady_clock::time_point drawn_;
};
