// SPDX-License-Identifier: Apache-2.0
// --json: one object a round on the JSON stream (json_stream.h), completed or
// failed; with --read one object a meter's registers; with --monitor one
// object an exchange besides.
#pragma once

#include <memory>

#include "probe/options.h"
#include "probe/round_sink.h"

class JsonSink : public RoundSink {
 public:
  static std::unique_ptr<RoundSink> make(const Options& options, OutputPlace& place);

  void completed(const RoundCompleted& round) override;
  void failed(const RoundFailed& round) override;
  void finished(const RunEnd&) override {}
  void exchange(const ExchangeHeard& heard) override;
};
