// SPDX-License-Identifier: Apache-2.0
// The driver on a line the probe only listens to: each unit whose traffic
// carries the driver's round gets a device of the plug-in, made as polling
// makes one, and is handed the answers the line carried exactly as the
// host's master hands them (complete_request, or fail_request when the
// request got no good answer). Only answers that passed their CRC and fit
// their request reach a device; what it then publishes is what the
// gateway's host publishes from the same traffic.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "monitor/exchange.h"
#include "probe/meters.h"
#include "probe/round_sink.h"
#include "probe/session.h"
#include "runtime/requests.h"

class MonitoredMeters {
 public:
  // Asks a fresh device which request its round starts with. Throws Failure.
  explicit MonitoredMeters(Session& session);

  // The exchange as its unit's device takes it; a round it completes or
  // fails is told to `sink`.
  void heard(const monitor::Exchange& exchange, const std::string& time, RoundSink& sink);

  long long completed() const { return completed_; }
  // A line a unit: its driver rounds.
  std::vector<std::string> report() const;

 private:
  struct Unit {
    Meter meter;
    std::optional<runtime::Request> waiting;  // what the device asked for and awaits
    long long rounds = 0;
  };

  Unit* unit_of(int unit, bool make);
  void start_round(Unit& unit);
  void answer(Unit& unit, const monitor::Exchange& exchange, const std::string& time, RoundSink& sink);
  void fail(Unit& unit, const std::string& why, const std::string& time, RoundSink& sink);
  RoundStamp stamp(const Unit& unit, const std::string& time) const;

  Session& s_;
  runtime::Request first_;  // the request every round starts with
  std::vector<Unit> units_;
  unsigned int next_device_id_;
  long long completed_ = 0;
};
