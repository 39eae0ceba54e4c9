// SPDX-License-Identifier: Apache-2.0
// Standard output taken away while one of these lives: every round prints its
// "rvSize is" line and a failed request its "SPModbus get error", and a test,
// a stress run, a fuzzer or a benchmark wants them read back or out of the
// way. The process's file descriptor 1 is moved, so std::cout and C stdio are
// both caught; the old output comes back when the capture ends, and captures
// nest.
#pragma once

#include <string>

namespace support {

class StdoutCapture {
 public:
  // Into a file of its own, for text(). When it ends, what it caught goes on
  // to the output it took over, so that a capture inside another (a test's
  // own inside the fixture's) loses nothing; release() ends it without that.
  StdoutCapture();
  // Into `path`, created or emptied: /dev/null for a long run, or a file a
  // benchmark's caller asked for. Nothing is passed on at the end.
  explicit StdoutCapture(const char* path);
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written since the capture began.
  std::string text() const;
  // Ends the capture now and returns what it caught, passing nothing on.
  std::string release();
  // The output the capture took over, still open: where a report that must
  // reach the caller goes meanwhile. -1 once the capture has ended, or if it
  // could not be set up.
  int original() const { return saved_; }

 private:
  void begin(int target);
  void end();

  bool pass_on_ = false;
  int saved_ = -1;
  int target_ = -1;
};

}  // namespace support
