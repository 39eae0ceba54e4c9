// SPDX-License-Identifier: Apache-2.0
// --csv: a row a driver's round in the CSV log (csv_log.h). Once an evidence
// file could not be written the run is ending, and no more rows are added.
#pragma once

#include <memory>

#include "probe/csv_log.h"
#include "probe/evidence.h"
#include "probe/options.h"
#include "probe/round_sink.h"

class CsvSink : public RoundSink {
 public:
  // Opened before the line, so that a file that cannot take the rows ends the
  // run before anything is polled. Throws Failure; null for --read.
  static std::unique_ptr<RoundSink> make(const Options& options, OutputPlace& place);

  CsvSink(std::unique_ptr<CsvLog> log, Evidence& evidence);

  void completed(const RoundCompleted& round) override;
  void failed(const RoundFailed& round) override;
  void finished(const RunEnd&) override {}

 private:
  void write(const CsvRow& row);

  std::unique_ptr<CsvLog> log_;
  Evidence& evidence_;
};
