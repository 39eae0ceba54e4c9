// SPDX-License-Identifier: Apache-2.0
// The meters of one line as the probe keeps them: each a device of the
// plug-in with its own unit id and device id, and what its rounds did.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "link/kvxlink.h"
#include "probe/exit_codes.h"
#include "probe/plugin_loader.h"
#include "probe/value_query.h"

// One meter's share of the line's statistics: the link counts for the line,
// and the difference across each of this meter's rounds is this meter's.
struct MeterTally {
  long long completed = 0;
  long long failed = 0;
  std::uint64_t requests = 0;
  std::uint64_t answered = 0;
  std::uint64_t errors = 0;
  std::uint64_t by_cause[kvxlink::cause_count] = {};  // errors by cause
  double round_min_ms = 0.0;
  double round_max_ms = 0.0;
  double round_total_ms = 0.0;
  std::string last_failure;

  // `ms`: the round's own time, without the line's wait before its requests.
  void count(const kvxlink::Stats& before, const kvxlink::Stats& after, double ms, bool done);
  // The requests of a round a stop cut short, which counts as neither.
  void count_requests(const kvxlink::Stats& before, const kvxlink::Stats& after);
};

struct Meter {
  int slave = 1;
  std::string label;  // "slave 5" on RTU, "unit 5" on TCP
  DevicePtr device;
  SPModbus* modbus = nullptr;
  MeterTally tally;
  std::chrono::steady_clock::time_point last_completed;  // of the last round completed, if any
  ValueQuery value_query;                                // Get_Value's answer for the round's line
};

// A round's time as the probe prints it: "12.3 ms".
std::string ms_text(double ms);

// "rounds 3 completed, 1 failed; requests 7, ..."
std::string tally_text(const MeterTally& tally);

// "errors 2 (silent 1, exception 1)": the errors and, when there are any,
// their causes.
std::string errors_text(std::uint64_t errors, const std::uint64_t* failed);

// The line's report: rounds of all meters, requests, latency, line time.
std::vector<std::string> line_report(const kvxlink::Stats& stats, long long completed, long long failed);

// 0 when every meter completed a round, 6 when none did, 9 when some did and
// some did not (only when rounds were polled), then 7 for unconfirmed writes.
Outcome decide(const std::vector<Meter>& meters, bool polled, std::size_t unconfirmed, std::size_t writes);
