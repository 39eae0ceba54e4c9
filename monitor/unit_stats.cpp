// SPDX-License-Identifier: Apache-2.0
#include "monitor/unit_stats.h"

#include <algorithm>

namespace monitor {
namespace {

long& count_of(UnitRow& row, Status status) {
  switch (status) {
    case Status::answered:
      return row.answers;
    case Status::exception:
      return row.exceptions;
    case Status::crc_error:
      return row.crc_errors;
    case Status::garbled:
      return row.garbled;
    case Status::no_answer:
    case Status::broadcast:
      break;
  }
  return row.no_answers;
}

void add_latency(UnitRow& row, Micros latency) {
  row.latency_min_us = row.latencies == 0 ? latency : std::min(row.latency_min_us, latency);
  row.latency_max_us = row.latencies == 0 ? latency : std::max(row.latency_max_us, latency);
  row.latency_sum_us += latency;
  ++row.latencies;
}

// A master polls a few blocks of a unit; a line that seems to ask for more
// (stray frames that happen to pass their CRC) starts the periods afresh
// rather than growing without end.
constexpr std::size_t most_blocks_a_unit = 256;

}  // namespace

void UnitStats::add(const Exchange& e) {
  if (!e.has_request) {
    ++(e.status == Status::crc_error ? unpaired_crc_errors_ : unpaired_answers_);
    return;
  }
  Unit& unit = units_[e.unit];
  UnitRow& row = unit.row;
  row.unit = e.unit;
  ++row.requests;
  if (e.status != Status::broadcast) ++count_of(row, e.status);
  if (e.has_latency && (e.status == Status::answered || e.status == Status::exception)) add_latency(row, e.latency_us);
  const auto key = std::make_pair(e.function, e.address);
  const auto last = unit.last_asked.find(key);
  if (last != unit.last_asked.end() && e.time_us > last->second) {
    row.period_sum_us += e.time_us - last->second;
    ++row.periods;
  }
  if (last == unit.last_asked.end() && unit.last_asked.size() >= most_blocks_a_unit) unit.last_asked.clear();
  unit.last_asked[key] = e.time_us;
}

std::vector<UnitRow> UnitStats::rows() const {
  std::vector<UnitRow> rows;
  rows.reserve(units_.size());
  for (const auto& unit : units_) rows.push_back(unit.second.row);
  return rows;
}

}  // namespace monitor
