// SPDX-License-Identifier: Apache-2.0
#include "probe/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/evidence_file.h"
#include "probe/write_all.h"

// Holds one descriptor open for appending and keeps the first failure of a write or a sync. Until
// open() has set fd_, write() and sync() return without doing anything. Once error_ is set they do
// the same, so a caller can run to the end and look at error() there.
LogFile::LogFile(std::string path) : path_(std::move(path)) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool LogFile::open(std::string& error) {
  kvxlink::EvidenceFile file = kvxlink::EvidenceFile::append(path_);
  struct stat st {};
  if (!file.ok() || fstat(file.fd(), &st) != 0) {
    error = path_ + ": " + (file.ok() ? std::string("cannot open: ") + std::strerror(errno) : file.why());
    return false;
  }
  fd_ = file.release();
  // A line cut off by a lost plug stays a line of its own.
  char last = '\n';
  // An empty file has no last byte to read: `last` keeps its line feed and nothing is added. A
  // file ending in "12.3" gets a line feed here, before the run's first line.
  if (st.st_size > 0 && pread(fd_, &last, 1, st.st_size - 1) != 1) {
    error = path_ + ": cannot read: " + std::strerror(errno);
    return false;
  }
  if (last != '\n') write("\n");
  if (!error_.empty()) error = error_;
  return error_.empty();
}

void LogFile::write(const std::string& lines) {
  if (fd_ < 0 || !error_.empty() || lines.empty()) return;
  if (!write_all(fd_, lines)) return failed();
  unsynced_ = true;
}

void LogFile::sync() {
  if (fd_ < 0 || !error_.empty() || !unsynced_) return;
  if (fdatasync(fd_) != 0) return failed();
  unsynced_ = false;
}

void LogFile::failed() { error_ = path_ + ": cannot write: " + std::strerror(errno); }
