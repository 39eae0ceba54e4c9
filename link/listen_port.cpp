// SPDX-License-Identifier: Apache-2.0
#include "link/listen_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "link/kvxlink.h"
#include "link/line.h"
#include "link/serial_lock.h"
#include "link/serial_ports.h"

namespace kvxlink {
namespace {

tcflag_t size_flag(int data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

// Raw: no echo, no line editing, no translation, no signals; the receiver on
// and carrier detect ignored (CLOCAL), so that a line without modem signals
// is heard and closing it is not a hang-up of anything.
void make_raw(termios& tios, const ListenLine& line) {
  cfmakeraw(&tios);
  tios.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tios.c_cflag |= CREAD | CLOCAL | size_flag(line.data_bits);
  if (line.parity == 'E' || line.parity == 'O') tios.c_cflag |= PARENB;
  if (line.parity == 'O') tios.c_cflag |= PARODD;
  if (line.stop_bits == 2) tios.c_cflag |= CSTOPB;
  // Bytes with a parity or framing error are kept (a CRC tells on them).
  tios.c_iflag &= ~static_cast<tcflag_t>(INPCK | IXON | IXOFF | IXANY);
  tios.c_cc[VMIN] = 0;
  tios.c_cc[VTIME] = 0;
}

}  // namespace

ListenPort::~ListenPort() { close(); }

bool ListenPort::open(const ListenLine& line, std::string& error) {
  close();
  device_ = line.device;
  const auto cannot_open = [this, &error](int e) {
    error =
        serial::open_error(device_, e, serial::device_access(device_),
                           e == ENOENT ? serial::existing_ports(serial::list_directory) : std::vector<std::string>{});
    close();
    return false;
  };
  if (const int e = serial::check_path(device_)) return cannot_open(e);
  if (!lock_.take(device_, error)) return false;
  // Non-blocking: opening waits for no carrier, reads never block.
  fd_ = ::open(device_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0 && errno == EBUSY) {
    error = "cannot open " + device_ + ": " + serial::in_use_text(serial::holders(device_));
    close();
    return false;
  }
  if (fd_ < 0) return cannot_open(errno);
  if (!isatty(fd_)) return cannot_open(ENOTTY);
  // A device that has no exclusive mode is listened to all the same.
  serial::make_exclusive(fd_);
  if (set_line(line, error)) return true;
  close();
  return false;
}

bool ListenPort::set_line(const ListenLine& line, std::string& error) {
  if (!supported_baud(line.baud)) {
    error = "unsupported line speed " + std::to_string(line.baud) + " baud";
    return false;
  }
  termios tios{};
  if (tcgetattr(fd_, &tios) != 0) {
    error = "cannot set up " + device_ + ": " + std::strerror(errno);
    return false;
  }
  make_raw(tios, line);
  if (tcsetattr(fd_, TCSANOW, &tios) != 0) {
    error = "cannot set up " + device_ + " for " + std::to_string(line.data_bits) + line.parity +
            std::to_string(line.stop_bits) + ": " + std::strerror(errno);
    return false;
  }
  // tcsetattr succeeds if any part of the change took: what the port keeps
  // is read back (a pseudo-terminal, for one, drops parity).
  termios kept{};
  const tcflag_t framing = CSIZE | PARENB | PARODD | CSTOPB;
  if (tcgetattr(fd_, &kept) != 0 || (kept.c_cflag & framing) != (tios.c_cflag & framing)) {
    error = "the port does not keep " + std::to_string(line.data_bits) + line.parity + std::to_string(line.stop_bits);
    return false;
  }
  if (!line::set_speed(fd_, line.baud)) {
    error = "unsupported line speed " + std::to_string(line.baud) + " baud on " + device_ + ": " + std::strerror(errno);
    return false;
  }
  tcflush(fd_, TCIFLUSH);
  return true;
}

void ListenPort::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  lock_.release();
}

ListenPort::Wait ListenPort::wait(int timeout_ms, int interrupt_fd) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
  const int n = poll(p, interrupt_fd >= 0 ? 2 : 1, timeout_ms);
  if (n < 0) return errno == EINTR ? Wait::timeout : Wait::broken;
  if (interrupt_fd >= 0 && (p[1].revents & POLLIN) != 0) return Wait::interrupted;
  hung_up_ = (p[0].revents & POLLHUP) != 0;
  if ((p[0].revents & POLLIN) != 0) return Wait::readable;
  if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return Wait::broken;
  return Wait::timeout;
}

long ListenPort::read(std::uint8_t* into, std::size_t most, std::string& error) {
  for (;;) {
    const ssize_t n = ::read(fd_, into, most);
    // What was left is read first; then a hang-up reads as nothing.
    if (n == 0 && hung_up_) {
      error = device_ + ": hung up";
      return -1;
    }
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    error = device_ + ": " + std::strerror(errno);
    return -1;
  }
}

}  // namespace kvxlink
