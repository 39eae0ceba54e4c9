// SPDX-License-Identifier: Apache-2.0
// --log FILE: everything a run printed, appended as whole lines. A line is on
// its way to the disk once written (a crash of the probe loses none of them)
// and synced at the end of each round and of the run, as the CSV log's rows
// are, so that pulling the plug loses at most the round under way.
#pragma once

#include <string>

class LogFile {
 public:
  explicit LogFile(std::string path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // This user's regular file, appended to, or a new one (never through a
  // symbolic link; a FIFO or a device is refused at once, never waited on).
  // False, with `error` naming the file and saying why, otherwise.
  bool open(std::string& error);

  // `lines`: whole lines, each ending in a line feed. Once a write failed
  // nothing more is written, and error() says why.
  void write(const std::string& lines);
  // Onto the disk.
  void sync();

  // "site.log: cannot write: No space left on device"; empty while written.
  const std::string& error() const { return error_; }

 private:
  void failed();

  std::string path_;
  int fd_ = -1;
  bool unsynced_ = false;
  std::string error_;
};
