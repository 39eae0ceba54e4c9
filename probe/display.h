// SPDX-License-Identifier: Apache-2.0
// Where the probe's output goes. On a terminal, a polling run redraws one
// screen in place (every meter's last round) instead of scrolling; piped, or
// with --json, every line is printed as it comes, for scripts and logs.
#pragma once

#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

#include "probe/pager.h"

class Display {
 public:
  // `redraw`: a terminal that is to be redrawn in place. `shorter_view`: the
  // option that shows the same in fewer lines, for the hint on a screen too
  // small ("--view phases"); empty when the view in use is the shortest.
  // `out` and `err`: where its lines and its errors go (another display
  // than the screen's: --log's).
  Display(bool redraw, std::size_t meters, std::string shorter_view, std::ostream& out = std::cout,
          std::ostream& err = std::cerr);

  // A line of the probe's own. On a redrawn screen the lines before the first
  // round stay at its top.
  void note(const std::string& line);

  // One meter's round: its heading line, then the body (the view's text).
  // `label` names the meter on a page's footer ("slave 5").
  void round(std::size_t meter, const std::string& label, const std::string& heading, const std::string& body);

  // Every meter was polled once: the screen is drawn anew.
  void pass_done();

  // Text printed as it is (--read's register table).
  void text(const std::string& text);
  // A line on standard error, the program's name before it.
  void error(const std::string& line);

  // True when stdout is a terminal.
  static bool terminal();

 private:
  void draw();

  bool redraw_;
  std::string shorter_view_;
  std::ostream& out_;
  std::ostream& err_;
  bool polling_ = false;
  bool drawn_ = false;
  std::vector<std::string> header_;  // notes before the first round
  std::vector<std::string> meters_;  // each meter's last round
  std::vector<std::string> labels_;
  Pager pager_;  // a screen too small for every meter shows a page at a time
};
