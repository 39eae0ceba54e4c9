// SPDX-License-Identifier: Apache-2.0
// A serial line opened to listen only: read-only (O_RDONLY), never the
// process's controlling terminal, raw, the receiver on and the modem lines'
// state ignored. There is no way to write through it, so a monitor on it
// cannot disturb the line it listens to; RTS and DTR stay as opening the
// device leaves them (nothing here touches them). Another reader of the same
// device would take half its bytes, so the device is taken as the link takes
// its own: a lock file, then the tty's exclusive mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/serial_lock.h"

namespace kvxlink {

struct ListenLine {
  std::string device;
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int data_bits = 8;
  int stop_bits = 1;
  std::string lock_dir = "/var/lock";  // where serial lock files are kept
};

class ListenPort {
 public:
  ListenPort() = default;
  explicit ListenPort(std::string lock_dir) : lock_(std::move(lock_dir)) {}
  ~ListenPort();
  ListenPort(const ListenPort&) = delete;
  ListenPort& operator=(const ListenPort&) = delete;

  // Opens the device and sets its line. False, with `error` saying why and
  // what to try (no such device, not a serial device, permission, a speed
  // the port does not take).
  bool open(const ListenLine& line, std::string& error);
  // Another speed or framing on the open device; what was received before is
  // thrown away, since it was read at the old setting.
  bool set_line(const ListenLine& line, std::string& error);
  void close();
  bool is_open() const { return fd_ >= 0; }

  enum class Wait { readable, timeout, interrupted, broken };
  // Until bytes can be read, `timeout_ms` passed, or `interrupt_fd` (-1:
  // none) became readable.
  Wait wait(int timeout_ms, int interrupt_fd);
  // What is there now, at most `most` bytes: 0 when nothing, -1 with
  // `error` when the device failed or went away (hung up, once what was
  // left has been read).
  long read(std::uint8_t* into, std::size_t most, std::string& error);

 private:
  std::string device_;
  serial::SerialLock lock_;
  int fd_ = -1;
  bool hung_up_ = false;  // the last wait saw the line hang up
};

}  // namespace kvxlink
