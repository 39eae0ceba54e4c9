// SPDX-License-Identifier: Apache-2.0
#include "link/serial_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "link/serial_ports.h"

namespace kvxlink::serial {
namespace {

// Claims a serial device through a lock file that carries a pid, and finds the processes holding a
// device by scanning /proc. take() gives up any earlier lock, derives the lock path and creates
// the file; when the file already exists, the pid inside decides between refusing and removing it
// for another try. Paths are resolved through symlinks first, so a by-id link and the ttyUSB node
// it points to share one lock name. taken_ remembers the file that release(), also run by the
// destructor, has to remove.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// The pid a lock file holds (ASCII, as the convention writes it), 0 when it
// holds none.
long pid_in(const std::string& path) {
  std::ifstream file(path);
  long pid = 0;
  if (!(file >> pid) || pid <= 0) return 0;
  return pid;
}

// Signal 0 delivers nothing and only tests whether the pid exists. EPERM means the process exists
// but may not be signalled by this user, so it counts as alive.
bool alive(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

std::string process_name(long pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::string holder_text(long pid) {
  const std::string name = process_name(pid);
  return std::to_string(pid) + (name.empty() ? std::string() : " (" + name + ")");
}

bool directory_exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Makes the lock file with this process's pid; errno when it cannot.
bool create(const std::string& path) {
  // O_EXCL makes the creation itself the test: of two processes racing for the device, one gets
  // the file and the other EEXIST, which take() looks for in errno.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
  const bool written = write(fd, text, static_cast<std::size_t>(length)) == length;
  ::close(fd);
  // A file without a pid would look stale to pid_in() and alive(), so a failed write leaves none
  // behind.
  if (!written) unlink(path.c_str());
  return written;
}

}  // namespace

SerialLock::SerialLock(std::string directory) : directory_(std::move(directory)) {}

SerialLock::~SerialLock() { release(); }

std::string SerialLock::path_for(const std::string& device) const {
  std::string name = real_path(device);
  const std::string dev = "/dev/";
  // Below /dev/ the whole remainder is kept, so /dev/pts/3 becomes pts/3 and then pts_3. Elsewhere
  // only the last component stays; without a slash, npos + 1 wraps to 0 and the name is kept
  // whole.
  name = name.compare(0, dev.size(), dev) == 0 ? name.substr(dev.size()) : name.substr(name.rfind('/') + 1);
  for (char& c : name)
    if (c == '/') c = '_';
  return directory_ + "/LCK.." + name;
}

bool SerialLock::take(const std::string& device, std::string& error) {
  release();
  if (!directory_exists(directory_)) return true;  // no lock files kept here
  const std::string path = path_for(device);
  // Twice at most: once more after a stale lock file was removed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (create(path)) {
      taken_ = path;
      return true;
    }
    if (errno != EEXIST) return true;  // a lock directory this user may not write: nothing to agree on
    const long pid = pid_in(path);
    // A file with no readable pid arrives here as 0, which alive() rejects, so it is removed like
    // that of a dead process.
    if (pid == static_cast<long>(getpid()) || !alive(pid)) {
      unlink(path.c_str());
      continue;
    }
    error = "cannot open " + device + ": " + in_use_text({holder_text(pid)}) + " (lock file " + path + ")";
    return false;
  }
  return true;
}

void SerialLock::release() {
  if (taken_.empty()) return;
  // The pid is read again because the file may have been replaced by another process since; in
  // that case it stays and only taken_ is cleared.
  if (pid_in(taken_) == static_cast<long>(getpid())) unlink(taken_.c_str());
  taken_.clear();
}

bool make_exclusive(int fd) { return ioctl(fd, TIOCEXCL) == 0; }

std::vector<std::string> holders(const std::string& device) {
  const std::string target = real_path(device);
  const long self = static_cast<long>(getpid());
  std::vector<std::string> found;
  for (const std::string& entry : list_directory("/proc")) {
    char* end = nullptr;
    const long pid = std::strtol(entry.c_str(), &end, 10);
    if (end == entry.c_str() || *end != '\0' || pid == self) continue;
    const std::string fds = "/proc/" + entry + "/fd";
    for (const std::string& fd : list_directory(fds)) {
      char target_of[PATH_MAX];
      const ssize_t n = readlink((fds + "/" + fd).c_str(), target_of, sizeof target_of - 1);
      // readlink() adds no terminator, so the length comes from n. One matching descriptor is
      // enough: the break keeps a process from being listed twice.
      if (n <= 0 || std::string(target_of, static_cast<std::size_t>(n)) != target) continue;
      found.push_back(holder_text(pid));
      break;
    }
  }
  return found;
}

std::string in_use_text(const std::vector<std::string>& holders) {
  if (holders.empty()) return "in use by another program";
  std::string text = holders.size() == 1 ? "in use by process " : "in use by processes ";
  for (std::size_t i = 0; i < holders.size(); ++i) text += (i == 0 ? "" : ", ") + holders[i];
  return text;
}

}  // namespace kvxlink::serial
