// SPDX-License-Identifier: Apache-2.0
// What the monitor's table shows per unit, counted from the exchanges: how
// often it is asked and how it answers, how fast, and how often the master
// polls it.
#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "monitor/exchange.h"
#include "monitor/micros.h"

namespace monitor {

struct UnitRow {
  int unit = 0;
  long requests = 0;
  long answers = 0;  // answered
  long no_answers = 0;
  long exceptions = 0;
  long crc_errors = 0;
  long garbled = 0;
  // From the end of the request to the start of the answer, over answers and
  // exceptions.
  long latencies = 0;
  Micros latency_min_us = 0;
  Micros latency_max_us = 0;
  Micros latency_sum_us = 0;
  // Between one request and the next of the same function and address.
  long periods = 0;
  Micros period_sum_us = 0;

  Micros latency_avg_us() const { return latencies > 0 ? latency_sum_us / latencies : 0; }
  Micros period_avg_us() const { return periods > 0 ? period_sum_us / periods : 0; }
};

class UnitStats {
 public:
  void add(const Exchange& exchange);

  // In the order of the units' addresses.
  std::vector<UnitRow> rows() const;
  // Frames no request was heard for: bad bytes, stray answers.
  long unpaired_crc_errors() const { return unpaired_crc_errors_; }
  long unpaired_answers() const { return unpaired_answers_; }

 private:
  struct Unit {
    UnitRow row;
    std::map<std::pair<int, int>, Micros> last_asked;  // by function and address
  };

  std::map<int, Unit> units_;
  long unpaired_crc_errors_ = 0;
  long unpaired_answers_ = 0;
};

}  // namespace monitor
