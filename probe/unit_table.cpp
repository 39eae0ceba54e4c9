// SPDX-License-Identifier: Apache-2.0
#include "probe/unit_table.h"

#include <cstdio>

namespace {

// Turns the monitor's statistics into text lines in fixed columns, with ms() writing microseconds
// as milliseconds to one decimal, so 1250 us is shown in the same unit as the heading.
std::string ms(monitor::Micros us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(us) / 1000.0);
  return text;
}

}  // namespace

std::vector<std::string> unit_table(const monitor::UnitStats& stats) {
  std::vector<std::string> lines = {
      // Within 80 columns.
      "slave   asked answered no-answer  exc  crc garbled  latency min/avg/max  period ms"};
  for (const monitor::UnitRow& row : stats.rows()) {
    // Shown only when there are samples: a unit that has none gets a dash instead of figures that
    // mean nothing.
    const std::string latency = row.latencies > 0 ? ms(row.latency_min_us) + "/" + ms(row.latency_avg_us()) + "/" +
                                                        ms(row.latency_max_us) + " ms"
                                                  : "-";
    const std::string period = row.periods > 0 ? ms(row.period_avg_us()) : "-";
    char line[200];
    // The widths follow the heading, so change both together. A longer number is not cut to its
    // column but pushes the rest to the right.
    std::snprintf(line, sizeof line, "%5d %7ld %8ld %9ld %4ld %4ld %7ld  %18s  %9s", row.unit, row.requests,
                  row.answers, row.no_answers, row.exceptions, row.crc_errors, row.garbled, latency.c_str(),
                  period.c_str());
    lines.push_back(line);
  }
  if (stats.unpaired_crc_errors() > 0 || stats.unpaired_answers() > 0)
    lines.push_back("without a request heard: " + std::to_string(stats.unpaired_crc_errors()) + " bad frames, " +
                    std::to_string(stats.unpaired_answers()) + " answers");
  return lines;
}
