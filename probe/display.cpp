// SPDX-License-Identifier: Apache-2.0
#include "probe/display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <utility>

#include "probe/screen_lines.h"
#include "probe/views.h"

namespace {

// ANSI sequences every terminal emulator of the last decades takes.
constexpr const char* home = "\x1b[H";
constexpr const char* clear_screen = "\x1b[2J";
constexpr const char* clear_to_end_of_line = "\x1b[K";
constexpr const char* clear_below = "\x1b[J";

winsize terminal_size() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
    size.ws_row = 24;
    size.ws_col = 80;
  }
  return size;
}

// The screen's rows of `text`: each of its lines wrapped to `columns`.
void split_lines(const std::string& text, std::size_t columns, std::vector<std::string>& lines) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    for (std::string& row : screen_lines(text.substr(start, end - start), columns)) lines.push_back(std::move(row));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// A meter's block as the screen's rows, one a line.
std::string wrapped(const std::string& block, std::size_t columns) {
  std::vector<std::string> rows;
  split_lines(block, columns, rows);
  std::string text;
  for (const std::string& row : rows) text += row + '\n';
  return text;
}

}  // namespace

Display::Display(bool redraw, std::size_t meters, std::string shorter_view, std::ostream& out, std::ostream& err)
    : redraw_(redraw), shorter_view_(std::move(shorter_view)), out_(out), err_(err), meters_(meters), labels_(meters) {}

bool Display::terminal() { return isatty(STDOUT_FILENO) == 1; }

void Display::note(const std::string& line) {
  if (redraw_ && !polling_) header_.push_back(line);
  out_ << line << std::endl;
}

void Display::round(std::size_t meter, const std::string& label, const std::string& heading, const std::string& body) {
  polling_ = true;
  if (redraw_ && meter < meters_.size()) {
    meters_[meter] = heading + '\n' + body;
    labels_[meter] = label;
    return;
  }
  out_ << heading << '\n' << body << std::flush;
}

void Display::pass_done() {
  if (redraw_) draw();
}

void Display::text(const std::string& text) { out_ << text << std::flush; }

void Display::error(const std::string& line) { err_ << "qrm710-probe: " << line << std::endl; }

// Drawn from the top left over what is there, each line cleared to its end,
// so nothing flickers; lines wider than the terminal are wrapped by the probe
// (screen_lines.h), since lines the terminal wrapped could not be drawn over
// again. A screen taller than
// the terminal is shown a page at a time, its footer saying which and how to
// see it all at once.
void Display::draw() {
  const winsize size = terminal_size();
  // One row for the footer, one for the cursor after the last line.
  const std::size_t rows = size.ws_row > 3 ? size.ws_row - 2u : 1u;
  // The notes before the first round keep at most a third of the screen.
  std::vector<std::string> notes;
  for (const std::string& line : header_) split_lines(line, size.ws_col, notes);
  std::vector<std::string> top(notes.begin(), notes.begin() + std::min(notes.size(), rows / 3));
  if (!top.empty() && top.size() < notes.size())
    top.back() = "... " + std::to_string(notes.size() - top.size() + 1) + " more lines: see them piped";
  const std::size_t room = rows > top.size() ? rows - top.size() : 1u;
  std::vector<std::string> names;
  std::vector<std::string> blocks;
  for (const std::string& block : meters_) blocks.push_back(wrapped(block, size.ws_col));
  const std::vector<Pager::Page> all = Pager::pages(blocks, labels_, room, names);
  const std::size_t page = pager_.page(all.size(), Pager::Clock::now());
  std::string frame = drawn_ ? home : std::string(home) + clear_screen;
  for (const std::string& line : top) frame += fitted(line, size.ws_col) + clear_to_end_of_line + '\n';
  for (const std::string& line : all[page]) frame += fitted(line, size.ws_col) + clear_to_end_of_line + '\n';
  if (all.size() > 1) {
    std::size_t lines = notes.size();
    for (const Pager::Page& shown : all) lines += shown.size();
    const std::string footer = "[page " + std::to_string(page + 1) + "/" + std::to_string(all.size()) + ": " +
                               names[page] + "] all at once: a terminal of " + std::to_string(lines + 2) + " rows" +
                               (shorter_view_.empty() ? "" : ", " + shorter_view_) + ", or | less";
    frame += fitted(footer, size.ws_col) + clear_to_end_of_line + '\n';
  }
  out_ << frame << clear_below << std::flush;
  drawn_ = true;
}
