// SPDX-License-Identifier: Apache-2.0
// Opening the files a field session leaves behind (the capture, the CSV log,
// the probe's own log) so that none is lost and none is a way in. The probe
// often runs as root on a gateway whose /tmp every user shares, so:
// - a new file is made for this run alone (O_CREAT|O_EXCL|O_NOFOLLOW): a name
//   that anything else holds, a symbolic link planted there above all, is
//   refused rather than followed;
// - a file appended to, or a capture replaced on request, is opened without
//   following a link and must be a regular file of the user running the
//   probe, checked on the opened descriptor itself (fstat), so that nothing
//   swapped in between the look and the open is written;
// - a file that is not a capture is never emptied to write one.
// A FIFO or a device is refused without being opened, and nothing is ever
// waited on (O_NONBLOCK).
#pragma once

#include <string>

namespace kvxlink {

class EvidenceFile {
 public:
  // Why a file was not opened. The texts say it for the user; a caller may
  // add what the user can do (an option's name, say).
  enum class Problem {
    none,
    exists,       // something is there and this run makes a file of its own
    not_capture,  // a file that is not a capture: never emptied for one
    symlink,      // a symbolic link at the name: never followed
    not_regular,  // a FIFO, a device, a folder
    not_owned,    // another user's file
    system,       // what the system said (no such folder, no permission)
  };

  // A new file under `path`, for writing; refused when anything has the name.
  static EvidenceFile create(const std::string& path);
  // A file to append rows or lines to, readable too: this user's regular file,
  // or a new one.
  static EvidenceFile append(const std::string& path);
  // A capture to write from its start: a new file, or, when `replace`, this
  // user's capture (pcap or pcapng) or empty file, emptied.
  static EvidenceFile capture(const std::string& path, bool replace);
  // Whether a capture may later be renamed to `path` (the file it turns into
  // at its bound): nothing is there, or `replace` and a capture of this
  // user's. Holds no descriptor.
  static EvidenceFile check_capture_target(const std::string& path, bool replace);

  EvidenceFile(EvidenceFile&& other) noexcept;
  EvidenceFile& operator=(EvidenceFile&& other) noexcept;
  EvidenceFile(const EvidenceFile&) = delete;
  EvidenceFile& operator=(const EvidenceFile&) = delete;
  ~EvidenceFile();

  bool ok() const { return problem_ == Problem::none; }
  Problem problem() const { return problem_; }
  // Why it was refused: "is there already", "not a regular file", ...
  const std::string& why() const { return why_; }
  // True when this run made the file.
  bool created() const { return created_; }
  int fd() const { return fd_; }
  // The descriptor, now the caller's to close.
  int release();

 private:
  EvidenceFile() = default;
  static EvidenceFile refused(Problem problem, std::string why);
  static EvidenceFile opened(int fd, bool created);
  static EvidenceFile open_own(const std::string& path, int access);
  static EvidenceFile existing_capture(const std::string& path, bool replace);

  int fd_ = -1;
  bool created_ = false;
  Problem problem_ = Problem::none;
  std::string why_;
};

}  // namespace kvxlink
