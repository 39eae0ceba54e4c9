// SPDX-License-Identifier: Apache-2.0
// Every measurement of the tests' register map shows in each of the probe's
// views (probe/views.cpp): the phases view names its cells by id, by hand, so
// a measurement added to the map, or an id mistyped there, would otherwise
// leave a view without it.
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include <json/value.h>

#include <gtest/gtest.h>

#include "probe/options.h"
#include "probe/snapshot_keys.h"
#include "probe/views.h"
#include "tests/support/register_oracle.h"

namespace {

// The words of a view's text.
std::set<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> words;
  for (std::string word; in >> word;) words.insert(word);
  return words;
}

// What a member shows for `value`: as many decimals as its divisor has zeros.
std::string shown(int value, int divisor) {
  std::string text = std::to_string(value);
  if (divisor > 1) text += '.' + std::string(std::to_string(divisor).size() - 1, '0');
  return text;
}

// A value of its own for each register member (100, 101, ...): each view
// must show every one of them. The update time is the round line's, in no
// view.
struct Distinct {
  Json::Value snapshot{Json::objectValue};
  Distinct() {
    int value = 100;
    for (const oracle::Row& row : oracle::registers()) snapshot[row.key] = value++;
    snapshot[oracle::update_time().key] = "2026-12-19 6:0:0";
  }
};

struct ViewCase {
  const char* name;
  View view;
};
void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class EveryView : public testing::TestWithParam<ViewCase> {};

TEST_P(EveryView, ShowsEveryMeasurementOfTheMap) {
  const Distinct given;
  const std::set<std::string> words = words_of(render(GetParam().view, &given.snapshot));
  int value = 100;
  for (const oracle::Row& row : oracle::registers()) {
    SCOPED_TRACE(row.id);
    const std::string expected = shown(value++, row.divisor);
    EXPECT_EQ(words.count(expected), 1u) << "no " << expected << " in the view";
  }
}

TEST_P(EveryView, SaysSoWithoutASnapshot) {
  EXPECT_EQ(render(GetParam().view, nullptr), "  (no snapshot)\n");
  const Json::Value not_an_object("a text");
  EXPECT_EQ(render(GetParam().view, &not_an_object), "  (no snapshot)\n");
}

INSTANTIATE_TEST_SUITE_P(Views, EveryView,
                         testing::Values(ViewCase{"table", View::table}, ViewCase{"phases", View::phases}),
                         [](const testing::TestParamInfo<ViewCase>& info) { return info.param.name; });

// Each id the phases view names is one the map has: a mistyped id would show
// "-" where the snapshot has the value.
TEST(PhasesView, ShowsNoGapForAFullSnapshot) {
  const Distinct given;
  EXPECT_EQ(words_of(phases_view(&given.snapshot)).count("-"), 0u) << phases_view(&given.snapshot);
}

TEST(TableView, ShowsEachMeasurementsKeyAndMeaning) {
  const Distinct given;
  const std::string text = table_view(&given.snapshot);
  for (const oracle::Row& row : oracle::registers()) {
    SCOPED_TRACE(row.id);
    EXPECT_NE(text.find(row.key), std::string::npos);
    EXPECT_NE(text.find(row.meaning), std::string::npos);
  }
  EXPECT_EQ(text.find(oracle::update_time().key), std::string::npos) << "the round line carries the update time";
}

}  // namespace
