// SPDX-License-Identifier: Apache-2.0
// The rounds on the screen: each round's line and, unless --json keeps
// standard output for itself, its view (or --read's register table); the
// stop and the summary at the end.
#pragma once

#include <cstddef>
#include <memory>

#include "probe/display.h"
#include "probe/options.h"
#include "probe/round_sink.h"

class ScreenSink : public RoundSink {
 public:
  // `meters`: how many share the line (a redrawn screen is drawn once each
  // pass over them); `bodies`: print the views.
  ScreenSink(Display& display, std::size_t meters, View view, bool bodies);

  void completed(const RoundCompleted& round) override;
  void failed(const RoundFailed& round) override;
  void finished(const RunEnd& end) override;

  // The same screen on another display (--log's).
  std::unique_ptr<ScreenSink> on(Display& display) const;

 private:
  void passed(const RoundStamp& at);

  Display& display_;
  std::size_t meters_;
  View view_;
  bool bodies_;
};
