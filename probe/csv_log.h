// SPDX-License-Identifier: Apache-2.0
// --csv: one row a round, completed or failed, for a spreadsheet or a script:
// time, meter, round, status, reason, then every measurement in the driver's
// order under its stable id. UTF-8, RFC 4180 (fields quoted where they need
// it, CRLF line ends). Each row is written and synced when its round ends, so
// pulling the plug loses at most that one; a file that is there already is
// appended to when it starts with the same header, and refused otherwise.
#pragma once

#include <string>
#include <vector>

struct CsvRow {
  std::string time;  // iso_time
  std::string meter;
  long long round = 0;
  std::string status;               // "completed" or "failed"
  std::string reason;               // why a round failed; empty when completed
  std::vector<std::string> values;  // in the ids' order, as the driver gives them; empty when failed
};

class CsvLog {
 public:
  CsvLog(std::string path, std::vector<std::string> measurement_ids);
  // A log of rows of other columns (the line monitor's exchanges), written
  // with write_fields.
  struct Columns {
    std::vector<std::string> names;
  };
  CsvLog(std::string path, const Columns& columns);
  ~CsvLog();
  CsvLog(const CsvLog&) = delete;
  CsvLog& operator=(const CsvLog&) = delete;

  // Opens this user's file, or creates one (a regular file only, never
  // through a symbolic link: a FIFO or a device is refused at once, never
  // waited on). False, with `error` naming the file and saying why, otherwise.
  bool open(std::string& error);
  // Appends the row and syncs it. False, with `error`, when it cannot.
  bool write(const CsvRow& row, std::string& error);
  // Appends one row of fields in the columns' order, and syncs it.
  bool write_fields(const std::vector<std::string>& fields, std::string& error);

  // "time,meter,round,status,reason,phase_a_voltage,..."
  const std::string& header() const { return header_; }

 private:
  std::string path_;
  std::string header_;
  std::size_t columns_;
  int fd_ = -1;
};

// One field as RFC 4180 writes it: as it is, or in double quotes (quotes
// doubled) when it holds a comma, a quote, a line break or edge spaces.
std::string csv_field(const std::string& text);
