// Where the probe's output goes. On a terminal, a polling run redraws one
// screen in place (every meter's last round) instead of scrolling; piped, or
// with --json, every line is printed as it comes, for scripts and logs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class Display {
 public:
  // `redraw`: a terminal that is to be redrawn in place.
  Display(bool json, bool redraw, std::size_t meters);

  // A line of the probe's own ("# " in front with --json). On a redrawn
  // screen the lines before the first round stay at its top.
  void note(const std::string& line);

  // One meter's round: its heading line, then the body (the view's text, or
  // the driver's JSON text).
  void round(std::size_t meter, const std::string& heading, const std::string& body);

  // Every meter was polled once: the screen is drawn anew.
  void pass_done();

  // True when stdout is a terminal.
  static bool terminal();

 private:
  void draw();

  bool json_;
  bool redraw_;
  bool polling_ = false;
  bool drawn_ = false;
  std::vector<std::string> header_;  // notes before the first round
  std::vector<std::string> meters_;  // each meter's last round
};
