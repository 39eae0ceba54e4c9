// SPDX-License-Identifier: Apache-2.0
// Polling, the probe's main mode: the writes asked for, then rounds as the
// gateway's line runs them (the meters in turn, one request at a time), each
// round told to every output; the stop, the report and the exit code.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "probe/exit_codes.h"
#include "probe/meter_line.h"
#include "probe/polling_progress.h"
#include "probe/round_sinks.h"
#include "probe/session.h"

class PollingMode {
 public:
  // Makes the devices and the outputs. Throws Failure.
  explicit PollingMode(Session& session);
  // Throws Failure when the line cannot be opened.
  Outcome run();

 private:
  void poll_rounds();
  bool poll(std::size_t index, long long round);
  void completed(std::size_t index, double ms, const RoundStamp& at, const std::string& heading);
  bool may_go_on();
  std::string value_gloss(Meter& meter, bool completed);
  std::vector<std::string> report() const;
  Outcome outcome(std::size_t unconfirmed);

  Session& s_;
  MeterLine line_;
  RoundSinks sinks_;
  PollingProgress progress_;
  bool interrupted_ = false;  // a stop ended the writes or the rounds early
};
