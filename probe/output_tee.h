// SPDX-License-Identifier: Apache-2.0
// --log's copy of what the probe prints outside its outputs' events: its own
// lines, the driver's console lines (puts and std::cout, on the process's
// standard output), the --debug trace, the last error. While it is installed
// C's stdout and stderr and C++'s std::cout, std::cerr and std::clog print
// where they did, and each line they complete is also written to the log in
// the writing call itself: so lines land in the order they were written, and
// a writer (the driver above all) never waits on anything but the screen, as
// it did before. Descriptors 1 and 2 stay as they are, so the terminal checks
// still see the terminal.
//
// The log's copy of a line is what a terminal would keep of it: a carriage
// return starts it anew (a progress line drawn over itself leaves nothing),
// and terminal control sequences are dropped.
#pragma once

#include <cstddef>
#include <memory>

#include "probe/log_file.h"

class OutputTee {
 public:
  // Installs it; once a process, before the link's trace is made (the trace
  // keeps the stderr it was given).
  explicit OutputTee(LogFile& log);
  // Puts the streams back; a last line left without its line feed is kept.
  ~OutputTee();
  OutputTee(const OutputTee&) = delete;
  OutputTee& operator=(const OutputTee&) = delete;

  // While one lives, what is printed reaches the screen alone: for what an
  // output writes to the log itself in its own form (the rounds, with the
  // full time, drawn once and not as the screen redraws them).
  class Mute {
   public:
    explicit Mute(OutputTee& tee);
    ~Mute();
    Mute(const Mute&) = delete;
    Mute& operator=(const Mute&) = delete;

   private:
    OutputTee& tee_;
  };

  LogFile& log() { return log_; }

  // What a stream wrote (`error`: standard error), for the log. Whole lines
  // are written at once; a line's start waits for its end.
  void copy(bool error, const char* text, std::size_t size);

 private:
  struct State;
  void flush_partial();

  LogFile& log_;
  std::unique_ptr<State> state_;
};
