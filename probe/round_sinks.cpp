// SPDX-License-Identifier: Apache-2.0
#include "probe/round_sinks.h"

#include <algorithm>

#include "probe/evidence.h"
#include "probe/logged_screen.h"
#include "probe/screen_sink.h"

namespace {

// With --log, the screen's rounds go to the log too, in their own form (a
// screen of another kind is in the log as it prints).
std::unique_ptr<RoundSink> logged(std::unique_ptr<RoundSink> screen, OutputTee* log) {
  auto* shown = dynamic_cast<ScreenSink*>(screen.get());
  if (log == nullptr || shown == nullptr) return screen;
  screen.release();
  return std::make_unique<LoggedScreen>(std::unique_ptr<ScreenSink>(shown), *log);
}

}  // namespace

RoundSinks::RoundSinks(std::unique_ptr<RoundSink> screen, const Options& options, OutputPlace place) {
  sinks_.push_back(logged(std::move(screen), place.evidence.log()));
  std::vector<Output> outputs = options.outputs;
  std::stable_sort(outputs.begin(), outputs.end(), [](const Output& a, const Output& b) { return a.order < b.order; });
  for (const Output& output : outputs)
    if (std::unique_ptr<RoundSink> sink = output.make(options, place)) sinks_.push_back(std::move(sink));
}

void RoundSinks::completed(const RoundCompleted& round) {
  for (const auto& sink : sinks_) sink->completed(round);
}

void RoundSinks::failed(const RoundFailed& round) {
  for (const auto& sink : sinks_) sink->failed(round);
}

void RoundSinks::finished(const RunEnd& end) {
  for (const auto& sink : sinks_) sink->finished(end);
}

void RoundSinks::exchange(const ExchangeHeard& heard) {
  for (const auto& sink : sinks_) sink->exchange(heard);
}
