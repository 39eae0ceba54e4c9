// SPDX-License-Identifier: Apache-2.0
#include "probe/csv_sink.h"

#include "probe/exchange_csv_sink.h"
#include "probe/failure.h"
#include "probe/snapshot_fields.h"

// Chooses the sink for --csv and turns finished rounds into rows of the log. The exchange log is
// tested for first, whatever the round kind; otherwise only driver rounds get a sink, and a log
// that cannot be opened throws here.
std::unique_ptr<RoundSink> CsvSink::make(const Options& options, OutputPlace& place) {
  if (options.csv_file.empty()) return nullptr;
  if (place.exchanges) return std::make_unique<ExchangeCsvSink>(options.csv_file, place.evidence);
  if (place.kind != RoundKind::driver) return nullptr;
  auto log = std::make_unique<CsvLog>(options.csv_file, snapshot_ids());
  std::string error;
  if (!log->open(error)) throw Failure(exit_evidence, "--csv " + error);
  return std::make_unique<CsvSink>(std::move(log), place.evidence);
}

CsvSink::CsvSink(std::unique_ptr<CsvLog> log, Evidence& evidence) : log_(std::move(log)), evidence_(evidence) {}

void CsvSink::completed(const RoundCompleted& round) {
  if (!evidence_.failure().empty()) return;
  const std::string& text = round.snapshot_text.get();
  write({round.at.time, std::to_string(round.at.unit), round.at.round, "completed", "", snapshot_fields(text)});
}

void CsvSink::failed(const RoundFailed& round) {
  // A stopped round is not a failed one and leaves no row.
  if (round.stopped || !evidence_.failure().empty()) return;
  write({round.at.time, std::to_string(round.at.unit), round.at.round, "failed", round.reason, {}});
}

void CsvSink::write(const CsvRow& row) {
  std::string error;
  // A row that cannot be written is reported to evidence_ instead of thrown, unlike a failed open
  // in make.
  if (!log_->write(row, error)) evidence_.failed("--csv " + error);
}
