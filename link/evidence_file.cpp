// SPDX-License-Identifier: Apache-2.0
#include "link/evidence_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kvxlink {
namespace {

// Never through a link, never waited on, never a controlling terminal, never
// inherited by a child.
constexpr int every_open = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr mode_t new_file_mode = 0644;

// How a capture file starts: pcap (microseconds or nanoseconds, either byte
// order) or pcapng's section header block.
constexpr unsigned char capture_magics[][4] = {
    {0xd4, 0xc3, 0xb2, 0xa1}, {0xa1, 0xb2, 0xc3, 0xd4}, {0x4d, 0x3c, 0xb2, 0xa1},
    {0xa1, 0xb2, 0x3c, 0x4d}, {0x0a, 0x0d, 0x0d, 0x0a},
};

std::string errno_text() { return std::strerror(errno); }

// What is wrong with what stands at a name, as lstat saw it.
EvidenceFile::Problem kind_problem(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return EvidenceFile::Problem::symlink;
  if (!S_ISREG(st.st_mode)) return EvidenceFile::Problem::not_regular;
  return EvidenceFile::Problem::none;
}

const char* kind_text(EvidenceFile::Problem problem) {
  return problem == EvidenceFile::Problem::symlink ? "is a symbolic link, which is never followed"
                                                   : "not a regular file";
}

// Empty, or starting as a capture does.
bool holds_a_capture(int fd, off_t size, bool& read_failed) {
  read_failed = false;
  if (size == 0) return true;
  unsigned char head[4] = {};
  const ssize_t n = pread(fd, head, sizeof head, 0);
  if (n < 0) read_failed = true;
  if (n != static_cast<ssize_t>(sizeof head)) return false;
  for (const auto& magic : capture_magics)
    if (std::memcmp(head, magic, sizeof head) == 0) return true;
  return false;
}

}  // namespace

EvidenceFile EvidenceFile::refused(Problem problem, std::string why) {
  EvidenceFile file;
  file.problem_ = problem;
  file.why_ = std::move(why);
  return file;
}

EvidenceFile EvidenceFile::opened(int fd, bool created) {
  EvidenceFile file;
  file.fd_ = fd;
  file.created_ = created;
  return file;
}

EvidenceFile::EvidenceFile(EvidenceFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      created_(other.created_),
      problem_(other.problem_),
      why_(std::move(other.why_)) {}

EvidenceFile& EvidenceFile::operator=(EvidenceFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    created_ = other.created_;
    problem_ = other.problem_;
    why_ = std::move(other.why_);
  }
  return *this;
}

EvidenceFile::~EvidenceFile() {
  if (fd_ >= 0) ::close(fd_);
}

int EvidenceFile::release() { return std::exchange(fd_, -1); }

namespace {

// Made exclusively: O_EXCL with O_CREAT fails on any name that is taken, a
// symbolic link's included, whatever it points to.
int create_exclusive(const std::string& path, int access) {
  return ::open(path.c_str(), access | O_CREAT | O_EXCL | every_open, new_file_mode);
}

}  // namespace

EvidenceFile EvidenceFile::create(const std::string& path) {
  const int fd = create_exclusive(path, O_WRONLY);
  if (fd >= 0) return opened(fd, true);
  if (errno != EEXIST) return refused(Problem::system, "cannot create: " + errno_text());
  struct stat st {};
  const Problem kind = lstat(path.c_str(), &st) == 0 ? kind_problem(st) : Problem::none;
  if (kind != Problem::none) return refused(kind, kind_text(kind));
  return refused(Problem::exists, "is there already");
}

// An existing regular file of this user's, opened without following a link;
// checked on the descriptor, which is what gets written.
EvidenceFile EvidenceFile::open_own(const std::string& path, int access) {
  struct stat named {};
  if (lstat(path.c_str(), &named) != 0) return refused(Problem::system, "cannot open: " + errno_text());
  const Problem kind = kind_problem(named);
  if (kind != Problem::none) return refused(kind, kind_text(kind));
  const int fd = ::open(path.c_str(), access | every_open);
  if (fd < 0) {
    if (errno == ELOOP) return refused(Problem::symlink, kind_text(Problem::symlink));
    return refused(Problem::system, "cannot open: " + errno_text());
  }
  EvidenceFile file = opened(fd, false);
  struct stat st {};
  if (fstat(fd, &st) != 0) return refused(Problem::system, "cannot open: " + errno_text());
  if (!S_ISREG(st.st_mode)) return refused(Problem::not_regular, kind_text(Problem::not_regular));
  if (st.st_uid != geteuid())
    return refused(Problem::not_owned, "belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
                                           std::to_string(geteuid()) + ")");
  return file;
}

EvidenceFile EvidenceFile::append(const std::string& path) {
  struct stat named {};
  if (lstat(path.c_str(), &named) != 0 && errno == ENOENT) {
    const int fd = create_exclusive(path, O_RDWR | O_APPEND);
    if (fd >= 0) return opened(fd, true);
    if (errno != EEXIST) return refused(Problem::system, "cannot create: " + errno_text());
    // Made by another in between: it is taken as any file that is there.
  }
  return open_own(path, O_RDWR | O_APPEND);
}

// A capture there already: this user's, a capture (or empty), and `replace`.
EvidenceFile EvidenceFile::existing_capture(const std::string& path, bool replace) {
  EvidenceFile file = open_own(path, replace ? O_RDWR : O_RDONLY);
  if (!file.ok()) return file;
  struct stat st {};
  bool read_failed = fstat(file.fd(), &st) != 0;
  if (read_failed || !holds_a_capture(file.fd(), st.st_size, read_failed))
    return read_failed ? refused(Problem::system, "cannot read: " + errno_text())
                       : refused(Problem::not_capture, "is not a capture, and is never overwritten");
  if (!replace) return refused(Problem::exists, "is there already");
  return file;
}

EvidenceFile EvidenceFile::capture(const std::string& path, bool replace) {
  EvidenceFile made = create(path);
  if (made.problem_ != Problem::exists) return made;
  EvidenceFile file = existing_capture(path, replace);
  if (file.ok() && ftruncate(file.fd_, 0) != 0) return refused(Problem::system, "cannot empty it: " + errno_text());
  return file;
}

EvidenceFile EvidenceFile::check_capture_target(const std::string& path, bool replace) {
  struct stat named {};
  if (lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return opened(-1, false);
    return refused(Problem::system, "cannot open: " + errno_text());
  }
  EvidenceFile file = existing_capture(path, replace);
  if (file.ok()) ::close(file.release());
  return file;
}

}  // namespace kvxlink
