// SPDX-License-Identifier: Apache-2.0
// --monitor: the probe listens to a line another master drives and never
// sends a byte. The line's settings given or found from its traffic; every
// exchange told to the outputs; each unit whose traffic carries the
// driver's round decoded through a device of the plug-in; the stop, the
// summary and the exit code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "monitor/unit_stats.h"
#include "probe/exit_codes.h"
#include "probe/line_listener.h"
#include "probe/monitored_meters.h"
#include "probe/round_sinks.h"
#include "probe/session.h"

class MonitoringMode {
 public:
  // Asks the plug-in what its round reads. Throws Failure.
  explicit MonitoringMode(Session& session);
  // Throws Failure when the line cannot be opened or carries nothing, or an
  // output cannot be opened.
  Outcome run();

 private:
  void open();
  void find_line(const monitor::MonitorSettings& base);
  void listen();
  void take(const monitor::Heard& heard, bool to_driver = true);
  void capture(const monitor::Frame& frame);
  void debug(const monitor::Frame& frame) const;
  bool may_go_on();
  std::vector<std::string> report() const;
  Outcome outcome() const;

  Session& s_;
  monitor::UnitStats stats_;
  LineListener listener_;
  MonitoredMeters meters_;
  std::optional<RoundSinks> sinks_;  // made once the line is open
  std::size_t frames_ = 0;
  std::size_t good_frames_ = 0;
  std::size_t exchanges_ = 0;
  bool bursts_said_ = false;
  std::string lost_;  // why the line was lost
};
