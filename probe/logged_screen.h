// SPDX-License-Identifier: Apache-2.0
// --log: the screen's events written to the log as a pipe would show them
// (every round's line and view as it comes, never a redrawn screen) and with
// the full time, then synced, as the CSV log's rows are. What the screen
// itself prints for them is kept out of the log's copy of the output, so
// that each line is in the log once; what the probe prints outside these
// events (its notes, the driver's lines, --debug) reaches the log through
// that copy (output_tee.h).
#pragma once

#include <memory>
#include <sstream>

#include "probe/display.h"
#include "probe/output_tee.h"
#include "probe/round_sink.h"
#include "probe/screen_sink.h"

class LoggedScreen : public RoundSink {
 public:
  LoggedScreen(std::unique_ptr<ScreenSink> screen, OutputTee& tee);

  void completed(const RoundCompleted& round) override;
  void failed(const RoundFailed& round) override;
  void finished(const RunEnd& end) override;

 private:
  // What the log's display printed, to the log, synced.
  void keep();

  std::unique_ptr<ScreenSink> screen_;
  OutputTee& tee_;
  std::ostringstream text_;
  Display display_;  // the log's: not redrawn, one stream
  std::unique_ptr<ScreenSink> logged_;
};
