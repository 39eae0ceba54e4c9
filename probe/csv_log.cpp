// SPDX-License-Identifier: Apache-2.0
#include "probe/csv_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/evidence_file.h"
#include "probe/write_all.h"

namespace {

// Keeps a CSV file that rows are appended to. The constructors only build the header text; open
// must succeed before a row can be written, and it either starts an empty file with that header or
// checks that the existing first line equals it. Rows then go from write through write_fields,
// which quotes each field with csv_field and syncs the line before it reports success.
constexpr const char* fixed_columns[] = {"time", "meter", "round", "status", "reason"};
constexpr std::size_t longest_header = 1 << 16;  // what is read of an existing file's first line

std::string errno_text() { return std::strerror(errno); }

// The file's first line (without its line end), and whether the file ends
// in a line end (a row cut off by a lost plug does not).
bool first_line(int fd, std::string& line, bool& ends_whole, off_t size) {
  // The buffer is the smaller of the file's size and the limit, so a large log is not read whole
  // just to check its header.
  std::string head(size < static_cast<off_t>(longest_header) ? static_cast<std::size_t>(size) : longest_header, '\0');
  const ssize_t n = pread(fd, &head[0], head.size(), 0);
  if (n < 0) return false;
  head.resize(static_cast<std::size_t>(n));
  // Without a line feed, find gives npos and the whole of what was read counts as the first line.
  line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  char last = '\n';
  // pread takes its own position and leaves the descriptor's offset alone. A file that shrank
  // since its size was taken gives 0 bytes here, which counts as a failure.
  if (size > 0 && pread(fd, &last, 1, size - 1) != 1) return false;
  ends_whole = last == '\n';
  return true;
}

}  // namespace

std::string csv_field(const std::string& text) {
  const bool quoted = text.find_first_of(",\"\r\n") != std::string::npos ||
                      (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quoted) return text;
  std::string out = "\"";
  // A quote inside the field is doubled: 5" pipe is written as "5"" pipe".
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + '"';
}

CsvLog::CsvLog(std::string path, std::vector<std::string> ids) : path_(std::move(path)), columns_(ids.size()) {
  for (const char* column : fixed_columns) header_ += (header_.empty() ? "" : ",") + std::string(column);
  for (const std::string& id : ids) header_ += "," + csv_field(id);
}

// columns_ stays 0 because rows of such a log come whole through write_fields; write would add no
// measurements after its five fixed fields.
CsvLog::CsvLog(std::string path, const Columns& columns) : path_(std::move(path)), columns_(0) {
  for (const std::string& column : columns.names) header_ += (header_.empty() ? "" : ",") + csv_field(column);
}

CsvLog::~CsvLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool CsvLog::open(std::string& error) {
  kvxlink::EvidenceFile file = kvxlink::EvidenceFile::append(path_);
  struct stat st {};
  if (!file.ok() || fstat(file.fd(), &st) != 0) {
    error = path_ + ": " + (file.ok() ? "cannot open: " + errno_text() : file.why());
    return false;
  }
  // From here on the destructor closes the descriptor, also when a check below makes open return
  // false.
  fd_ = file.release();
  if (st.st_size == 0) {
    if (!write_all(fd_, header_ + "\r\n") || fdatasync(fd_) != 0) {
      error = path_ + ": cannot write: " + errno_text();
      return false;
    }
    return true;
  }
  std::string line;
  bool ends_whole = true;
  if (!first_line(fd_, line, ends_whole, st.st_size)) {
    error = path_ + ": cannot read: " + errno_text();
    return false;
  }
  // The match is exact, so the same columns in another order are refused too; rows under a foreign
  // header would put values in the wrong columns.
  if (line != header_) {
    error = path_ + ": holds other columns (its first line is not this probe's header); give another file";
    return false;
  }
  // A row cut off by a lost plug stays a row of its own.
  if (!ends_whole && !write_all(fd_, "\r\n")) {
    error = path_ + ": cannot write: " + errno_text();
    return false;
  }
  return true;
}

bool CsvLog::write(const CsvRow& row, std::string& error) {
  std::vector<std::string> fields = {row.time, row.meter, std::to_string(row.round), row.status, row.reason};
  // Each row gets exactly columns_ values, so it lines up with the header: missing ones become
  // empty fields and surplus ones are dropped. A failed round with three measurement columns ends
  // in three empty fields after its reason.
  for (std::size_t i = 0; i < columns_; ++i) fields.push_back(i < row.values.size() ? row.values[i] : "");
  return write_fields(fields, error);
}

bool CsvLog::write_fields(const std::vector<std::string>& fields, std::string& error) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) line += (i == 0 ? "" : ",") + csv_field(fields[i]);
  if (fd_ < 0 || !write_all(fd_, line + "\r\n") || fdatasync(fd_) != 0) {
    error = path_ + ": cannot write: " + errno_text();
    return false;
  }
  return true;
}
