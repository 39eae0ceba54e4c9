// SPDX-License-Identifier: Apache-2.0
// A serial device taken for this process alone, the way programs on one
// machine agree on it: a lock file LCK..NAME in the lock directory (where
// there is one) holding the owner's pid, and the tty's exclusive mode
// (TIOCEXCL) once it is open. A lock file whose process is gone is stale and
// taken over. When the device is held, /proc tells by whom.
#pragma once

#include <string>
#include <vector>

namespace kvxlink::serial {

class SerialLock {
 public:
  // Lock files go to `directory` (/var/lock on a system that keeps them; a
  // directory that is not there means none are kept).
  explicit SerialLock(std::string directory = "/var/lock");
  ~SerialLock();
  SerialLock(const SerialLock&) = delete;
  SerialLock& operator=(const SerialLock&) = delete;

  // Takes `device`'s lock file. False, with `error` naming the process that
  // holds it, when another live process does.
  bool take(const std::string& device, std::string& error);
  // Removes the lock file taken, if any.
  void release();
  // The lock file's path for `device` ("/var/lock/LCK..ttyUSB0"; a device
  // below /dev/ with its slashes as underscores: LCK..pts_3).
  std::string path_for(const std::string& device) const;

 private:
  std::string directory_;
  std::string taken_;  // the lock file this process made
};

// The tty's exclusive mode on an open serial device: further opens fail with
// EBUSY (but for root). False, with errno, when the device refuses it.
bool make_exclusive(int fd);

// The processes other than this one that have `device` open, as /proc shows
// them: "1234 (minicom)"; empty where /proc tells nothing.
std::vector<std::string> holders(const std::string& device);

// "in use by process 1234 (minicom)", "in use by processes ...", or "in use
// by another program" when no holder is known.
std::string in_use_text(const std::vector<std::string>& holders);

}  // namespace kvxlink::serial
