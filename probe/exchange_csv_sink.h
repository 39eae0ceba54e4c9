// SPDX-License-Identifier: Apache-2.0
// --csv with --monitor: a row an exchange heard on the line (time, unit,
// function, address, count, status, exception, latency, pause, detail).
#pragma once

#include <memory>

#include "probe/csv_log.h"
#include "probe/evidence.h"
#include "probe/round_sink.h"

class ExchangeCsvSink : public RoundSink {
 public:
  // Throws Failure when the file cannot be opened or holds other columns.
  ExchangeCsvSink(const std::string& path, Evidence& evidence);

  void completed(const RoundCompleted&) override {}
  void failed(const RoundFailed&) override {}
  void finished(const RunEnd&) override {}
  void exchange(const ExchangeHeard& heard) override;

 private:
  std::unique_ptr<CsvLog> log_;
  Evidence& evidence_;
};
