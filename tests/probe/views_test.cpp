// SPDX-License-Identifier: Apache-2.0
// What the views print of odd values: the phases view keeps its columns under
// their headings however long a value grows, and a value that is not a
// number reads "nan" or "inf" wherever it is shown, never printf's "-nan".
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe/register_view.h"
#include "probe/snapshot_keys.h"
#include "probe/views.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The columns where the runs of non-blanks end, from `from` on.
std::vector<std::size_t> cell_ends(const std::string& line, std::size_t from) {
  std::vector<std::size_t> ends;
  for (std::size_t i = from; i < line.size(); ++i)
    if (line[i] != ' ' && (i + 1 == line.size() || line[i + 1] == ' ')) ends.push_back(i + 1);
  return ends;
}

Json::Value snapshot_of(double value, const char* long_id, double long_value) {
  Json::Value snapshot(Json::objectValue);
  for (const SnapshotKey& key : snapshot_keys)
    if (key.divisor != 0) snapshot[key.key] = std::string(key.id) == long_id ? long_value : value;
  return snapshot;
}

TEST(PhasesView, ColumnsStayUnderTheirHeadingsForLongValues) {
  const char* ids[] = {"phase_a_voltage", "total_active_power", "line_ca_voltage", "forward_active_energy",
                       "neutral_current"};
  for (const char* id : ids)
    for (double value : {12345679.0, -12345679.5, 1e15}) {
      const Json::Value snapshot = snapshot_of(230.5, id, value);
      const std::vector<std::string> lines = lines_of(phases_view(&snapshot));
      ASSERT_EQ(lines.size(), 13u);
      // The heading, six rows, the line voltages' heading and row: the
      // labels are ASCII and end by column 20.
      const std::vector<std::size_t> heading = cell_ends(lines[0], 20);
      ASSERT_EQ(heading.size(), 4u);
      for (std::size_t i = 1; i < 9; ++i) EXPECT_EQ(cell_ends(lines[i], 20), heading) << id << "\n" << lines[i];
      // The other items, two to a line: each number ends where the others in
      // its column do.
      std::vector<std::size_t> numbers;
      for (std::size_t i = 9; i < 13; ++i) {
        std::vector<std::size_t> ends;
        for (std::size_t end : cell_ends(lines[i], 0))
          if (std::isdigit(static_cast<unsigned char>(lines[i][end - 1]))) ends.push_back(end);
        if (numbers.empty()) numbers = ends;
        EXPECT_EQ(ends, numbers) << id << "\n" << lines[i];
      }
      EXPECT_EQ(numbers.size(), 2u);
    }
}

// Energy counters as large as a 32-bit register pair holds, a tenth each,
// keep the view within an 80-column terminal.
TEST(PhasesView, TheLargestCountersStillFitEightyColumns) {
  Json::Value snapshot = snapshot_of(65535.0, "", 0.0);
  for (const char* id :
       {"forward_active_energy", "reverse_active_energy", "forward_reactive_energy", "reverse_reactive_energy"})
    snapshot[known_id(id)->key] = -214748364.8;
  for (const std::string& line : lines_of(phases_view(&snapshot))) EXPECT_LE(display_width(line), 80u) << line;
}

TEST(NotANumber, ReadsNanOrInfWhereverItIsShown) {
  const double negative_nan = -std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(std::signbit(negative_nan));
  EXPECT_EQ(number_text(negative_nan), "nan");
  EXPECT_EQ(number_text(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(number_text(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(not_finite_text(1.5), "");

  const Json::Value snapshot = snapshot_of(1.0, "phase_b_voltage", negative_nan);
  EXPECT_EQ(phases_view(&snapshot).find("-nan"), std::string::npos) << phases_view(&snapshot);
  EXPECT_NE(phases_view(&snapshot).find(" nan "), std::string::npos) << phases_view(&snapshot);
  EXPECT_EQ(table_view(&snapshot).find("-nan"), std::string::npos);

  // 0xFFC00000 is a NaN with its sign bit set; 0xFF800000 minus infinity.
  const RegisterRun block{1, false, 100, {0xFFC0, 0x0000, 0xFF80, 0x0000}};
  const std::string table = register_table(block);
  EXPECT_EQ(table.find("-nan"), std::string::npos) << table;
  EXPECT_NE(table.find(" nan"), std::string::npos) << table;
  EXPECT_NE(table.find(" -inf"), std::string::npos) << table;
}

}  // namespace
