// SPDX-License-Identifier: Apache-2.0
// A screen too small for every meter shows them a page at a time: which lines
// go on which page, and which page is up when the screen is drawn. The time
// comes in as a value, so paging is tested without a clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

class Pager {
 public:
  using Clock = std::chrono::steady_clock;
  using Page = std::vector<std::string>;

  // Long enough to read a page, short enough to come round to every meter soon.
  static constexpr Clock::duration page_time = std::chrono::seconds(2);

  // Each meter's block of lines (empty: not polled yet), whole blocks to a
  // page as far as they fit in `room` lines; a block taller than a page goes
  // on pages of its own. `names` gets the labels of the meters each page shows.
  static std::vector<Page> pages(const std::vector<std::string>& blocks, const std::vector<std::string>& labels,
                                 std::size_t room, std::vector<std::string>& names);

  // The page of `count` to draw at `now`: the first at the first draw and
  // whenever the pages it counted are gone; the next once the one up has
  // been shown for page_time, from the last after the first.
  std::size_t page(std::size_t count, Clock::time_point now);

 private:
  bool started_ = false;
  std::size_t page_ = 0;
  Clock::time_point shown_;
};
