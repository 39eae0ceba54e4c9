// SPDX-License-Identifier: Apache-2.0
// How the probe's screen is paged when it is too small for every meter: which
// lines go on which page, and which page is up at each draw, in virtual time.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe/pager.h"

namespace {

using std::chrono::milliseconds;

// A meter's block of `lines` lines, each naming the meter and its line.
std::string block(const std::string& meter, int lines) {
  std::string text;
  for (int i = 1; i <= lines; ++i) text += meter + " line " + std::to_string(i) + "\n";
  return text;
}

TEST(PagerPages, WholeBlocksToAPageAsFarAsTheyFit) {
  struct Case {
    const char* what;
    std::vector<int> lines;  // each meter's block; 0: not polled yet
    std::size_t room;
    std::vector<std::size_t> page_sizes;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"all on one page", {8, 8, 8}, 24, {24}, {"unit 1, unit 2, unit 3"}},
      {"two to a page", {8, 8, 8}, 21, {16, 8}, {"unit 1, unit 2", "unit 3"}},
      {"one to a page", {8, 8, 8}, 15, {8, 8, 8}, {"unit 1", "unit 2", "unit 3"}},
      {"a block taller than a page on pages of its own", {10}, 4, {4, 4, 2}, {"unit 1", "unit 1", "unit 1"}},
      {"a tall block after a short one starts a page",
       {3, 10},
       4,
       {3, 4, 4, 2},
       {"unit 1", "unit 2", "unit 2", "unit 2"}},
      {"a meter not polled yet takes no room", {8, 0, 8}, 16, {16}, {"unit 1, unit 3"}},
      {"nothing polled yet", {0, 0}, 10, {0}, {""}},
      {"a page holds a line at least", {2}, 0, {1, 1}, {"unit 1", "unit 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> blocks;
    std::vector<std::string> labels;
    for (std::size_t m = 0; m < c.lines.size(); ++m) {
      labels.push_back("unit " + std::to_string(m + 1));
      blocks.push_back(block(labels.back(), c.lines[m]));
    }
    std::vector<std::string> names;
    const std::vector<Pager::Page> pages = Pager::pages(blocks, labels, c.room, names);
    std::vector<std::size_t> sizes;
    for (const Pager::Page& page : pages) sizes.push_back(page.size());
    EXPECT_EQ(sizes, c.page_sizes);
    EXPECT_EQ(names, c.names);
    // Every line once, in order.
    std::vector<std::string> shown;
    for (const Pager::Page& page : pages) shown.insert(shown.end(), page.begin(), page.end());
    std::vector<std::string> all;
    for (std::size_t m = 0; m < c.lines.size(); ++m)
      for (int i = 1; i <= c.lines[m]; ++i) all.push_back(labels[m] + " line " + std::to_string(i));
    EXPECT_EQ(shown, all);
  }
}

// The page up at each of a run's draws, one every `every`, with `count` pages.
std::vector<std::size_t> pages_drawn(std::size_t count, milliseconds every, int draws) {
  Pager pager;
  const Pager::Clock::time_point start{std::chrono::hours(1)};
  std::vector<std::size_t> drawn;
  for (int i = 0; i < draws; ++i) drawn.push_back(pager.page(count, start + i * every));
  return drawn;
}

TEST(PagerTurns, EachPageIsUpForTwoSecondsThenTheNext) {
  using V = std::vector<std::size_t>;
  // A round every half second, three pages: every meter seen in turn, then
  // the first again.
  EXPECT_EQ(pages_drawn(3, milliseconds(500), 14), (V{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0}));
  // Rounds further apart than a page's time: a page each.
  EXPECT_EQ(pages_drawn(2, milliseconds(3000), 4), (V{0, 1, 0, 1}));
  // Just short of the page's time, then at it exactly.
  EXPECT_EQ(pages_drawn(2, milliseconds(1999), 3), (V{0, 0, 1}));
  EXPECT_EQ(pages_drawn(2, milliseconds(2000), 3), (V{0, 1, 0}));
  // One page never turns.
  EXPECT_EQ(pages_drawn(1, milliseconds(5000), 3), (V{0, 0, 0}));
}

TEST(PagerTurns, FewerPagesThanThePageUpStartOverAtTheFirst) {
  Pager pager;
  const Pager::Clock::time_point start{std::chrono::hours(1)};
  EXPECT_EQ(pager.page(3, start), 0u);
  EXPECT_EQ(pager.page(3, start + milliseconds(2000)), 1u);
  EXPECT_EQ(pager.page(3, start + milliseconds(4000)), 2u);
  // A terminal made taller: two pages now, the first up and shown anew.
  EXPECT_EQ(pager.page(2, start + milliseconds(4500)), 0u);
  EXPECT_EQ(pager.page(2, start + milliseconds(6000)), 0u);
  EXPECT_EQ(pager.page(2, start + milliseconds(6500)), 1u);
}

}  // namespace
