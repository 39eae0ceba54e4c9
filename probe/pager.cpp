// SPDX-License-Identifier: Apache-2.0
#include "probe/pager.h"

namespace {

// Lays blocks of text out on pages of at most `room` lines and picks the page to draw. pages()
// keeps nothing between calls; page() remembers its index and when that page came up, so one Pager
// has to serve successive draws. Here a trailing line feed adds no empty line, and empty text
// gives no lines.
void split_lines(const std::string& text, std::vector<std::string>& lines) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace

std::vector<Pager::Page> Pager::pages(const std::vector<std::string>& blocks, const std::vector<std::string>& labels,
                                      std::size_t room, std::vector<std::string>& names) {
  if (room == 0) room = 1;
  std::vector<Page> made(1);
  names.assign(1, "");
  for (std::size_t m = 0; m < blocks.size(); ++m) {
    Page block;
    split_lines(blocks[m], block);
    if (block.empty()) continue;
    const std::string& name = m < labels.size() ? labels[m] : std::string();
    // With room 5, blocks of 3, 2 and 4 lines give two pages: 3 + 2 just fits, 5 + 4 does not.
    if (!made.back().empty() && made.back().size() + block.size() > room) {
      made.emplace_back();
      names.emplace_back();
    }
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (made.back().size() == room) {
        made.emplace_back();
        names.emplace_back();
      }
      // A block that runs over a page end is named again on the page it continues on.
      if (made.back().empty() || i == 0) names.back() += (names.back().empty() ? "" : ", ") + name;
      made.back().push_back(block[i]);
    }
  }
  return made;
}

std::size_t Pager::page(std::size_t count, Clock::time_point now) {
  // A count of 0 also lands here and gives 0.
  if (!started_ || page_ >= count) {
    started_ = true;
    page_ = 0;
    shown_ = now;
  } else if (count > 1 && now - shown_ >= page_time) {
    page_ = (page_ + 1) % count;
    shown_ = now;
  }
  return page_;
}
