// SPDX-License-Identifier: Apache-2.0
// Every output of a run as one: each event goes to the screen first, then to
// the outputs the options asked for, files before streams.
#pragma once

#include <memory>
#include <vector>

#include "probe/options.h"
#include "probe/round_sink.h"

class RoundSinks : public RoundSink {
 public:
  // Makes the options' outputs. Throws Failure when one cannot be opened.
  RoundSinks(std::unique_ptr<RoundSink> screen, const Options& options, OutputPlace place);

  void completed(const RoundCompleted& round) override;
  void failed(const RoundFailed& round) override;
  void finished(const RunEnd& end) override;
  void exchange(const ExchangeHeard& heard) override;

 private:
  std::vector<std::unique_ptr<RoundSink>> sinks_;
};
