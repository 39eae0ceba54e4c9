// SPDX-License-Identifier: Apache-2.0
// A failure line on a redrawn terminal screen: however narrow the terminal,
// every row fits it and the cause and the hint at the line's end are there,
// the time short; lines that fit, and body lines, stay as they are.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe/screen_lines.h"
#include "probe/views.h"

namespace {

const std::string failure =
    "2026-12-19T06:46:48.121+01:00 round 4 failed after 300.7 ms: read 64 at 5505: no answer within 1000 ms: check "
    "the unit id, line settings, A/B wiring; `--scan` finds meters; Get_Value: 数据新鲜 (fresh, last good round 3.0 s "
    "ago)";

// The rows put back together: what the line said, nothing lost.
std::string joined(const std::vector<std::string>& rows) {
  std::string text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string row = rows[i];
    if (i > 0) {
      EXPECT_EQ(row.rfind("  ", 0), 0u) << "a continuation row is indented: " << row;
      row = row.substr(2);
      text += ' ';
    }
    text += row;
  }
  return text;
}

TEST(ScreenLines, AFailureLineWrapsWithinTheWidthAndKeepsItsEnd) {
  const std::string shown = short_time(failure);
  ASSERT_EQ(shown.rfind("06:46:48.121 round 4 failed after 300.7 ms: ", 0), 0u) << shown;
  for (std::size_t columns : {80u, 60u, 40u, 24u, 132u}) {
    SCOPED_TRACE(columns);
    const std::vector<std::string> rows = screen_lines(failure, columns);
    for (const std::string& row : rows) EXPECT_LE(display_width(row), columns) << row;
    EXPECT_EQ(joined(rows), shown);
    // Broken at blanks: no row ends or starts inside a word the line had.
    for (const std::string& row : rows) EXPECT_NE(row.back(), ' ') << row;
  }
  const std::vector<std::string> at80 = screen_lines(failure, 80);
  EXPECT_EQ(at80.size(), 3u);
  EXPECT_NE(at80[1].find("A/B wiring;"), std::string::npos) << at80[1];
}

TEST(ScreenLines, WhatFitsStaysAsItIs) {
  struct Case {
    const char* line;
    std::size_t columns;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"  A相电压                      232  phase A voltage",
       80,
       {"  A相电压                      232  phase A voltage"}},
      {"", 80, {""}},
      {"2026-12-19T06:46:48.121-05:30 round 1 completed in 2.1 ms", 80, {"06:46:48.121 round 1 completed in 2.1 ms"}},
      // Not the probe's time: kept.
      {"2026-12-19 06:46:48 round 1", 80, {"2026-12-19 06:46:48 round 1"}},
      // A word wider than a row is cut across rows.
      {"abcdefghijklmnopqrstuvwxyz", 10, {"abcdefghij", "  klmnopqr", "  stuvwxyz"}},
      {"one two three", 9, {"one two", "  three"}},
  };
  for (const Case& c : cases) EXPECT_EQ(screen_lines(c.line, c.columns), c.rows) << c.line;
}

}  // namespace
