// SPDX-License-Identifier: Apache-2.0
#include "probe/exchange_csv_sink.h"

#include "probe/exchange_text.h"
#include "probe/failure.h"

ExchangeCsvSink::ExchangeCsvSink(const std::string& path, Evidence& evidence)
    : log_(std::make_unique<CsvLog>(path, CsvLog::Columns{exchange_columns()})), evidence_(evidence) {
  std::string error;
  if (!log_->open(error)) throw Failure(exit_evidence, "--csv " + error);
}

void ExchangeCsvSink::exchange(const ExchangeHeard& heard) {
  // Once any evidence failure is noted, a capture's included, no further row is written.
  if (!evidence_.failure().empty() || heard.exchange == nullptr) return;
  std::string error;
  // A failed write does not throw here: it is left in the shared evidence, whose written() then
  // answers false.
  if (!log_->write_fields(exchange_fields(heard.time, *heard.exchange), error)) evidence_.failed("--csv " + error);
}
