// SPDX-License-Identifier: Apache-2.0
#include "link/real_port.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <modbus/modbus.h>

#include "link/kvxlink.h"
#include "link/line.h"
#include "link/serial_ports.h"

namespace kvxlink {
namespace {

timespec as_timespec(Clock::duration left) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

bool readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool send_all(int fd, const std::uint8_t* bytes, int length) {
  int sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(fd, bytes + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    if (n < 0) return false;
    sent += static_cast<int>(n);
  }
  return true;
}

void set_timeout(_modbus* ctx, int timeout_ms) {
  modbus_set_response_timeout(ctx, static_cast<std::uint32_t>(timeout_ms / 1000),
                              static_cast<std::uint32_t>((timeout_ms % 1000) * 1000));
}

// The system's resolver: the first address getaddrinfo gives, numeric.
int system_resolve(const std::string& host, std::string& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int failed = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (failed != 0) return failed;
  char text[INET6_ADDRSTRLEN] = {};
  const void* where = found->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
  const bool known = inet_ntop(found->ai_family, where, text, sizeof text) != nullptr;
  freeaddrinfo(found);
  if (!known) return EAI_FAIL;
  address = text;
  return 0;
}

std::string resolve_error(int code) {
  return code == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(code));
}

int rts_mode(Rts rts) {
  switch (rts) {
    case Rts::up:
      return MODBUS_RTU_RTS_UP;
    case Rts::down:
      return MODBUS_RTU_RTS_DOWN;
    case Rts::none:
      break;
  }
  return MODBUS_RTU_RTS_NONE;
}

}  // namespace

RealPort::RealPort(const Settings& settings) : RealPort(settings, {}) {}

RealPort::RealPort(const Settings& settings, std::function<int()> connect)
    : tcp_(settings.transport != Settings::Transport::rtu || connect),
      host_(settings.host),
      port_(settings.port),
      device_(settings.device),
      baud_(settings.baud),
      parity_(settings.parity),
      data_bits_(settings.data_bits),
      stop_bits_(settings.stop_bits),
      rts_(rts_mode(settings.rts)),
      timeout_ms_(settings.timeout_ms),
      interrupt_fd_(settings.interrupt_fd),
      resolve_(settings.resolve ? settings.resolve : system_resolve),
      connect_(std::move(connect)),
      lock_(settings.lock_dir) {}

RealPort::~RealPort() { close(); }

bool RealPort::open(std::string& error) {
  close();
  const bool opened = tcp_ ? open_tcp(error) : open_rtu(error);
  if (!opened) close();
  return opened;
}

bool RealPort::open_tcp(std::string& error) {
  const std::string where = host_ + ":" + std::to_string(port_);
  if (connect_) {
    fd_ = connect_();
    if (fd_ < 0) error = "cannot connect to " + where + ": nothing to connect to";
    return fd_ >= 0;
  }
  // libmodbus would look the name up itself and call a name that does not
  // resolve "connection refused": the name is resolved here, and libmodbus
  // gets the address.
  std::string address;
  if (const int failed = resolve_(host_, address)) {
    error = "cannot resolve " + host_ + ": " + resolve_error(failed) + "; check the host name";
    return false;
  }
  const std::string service = std::to_string(port_);
  ctx_ = modbus_new_tcp_pi(address.c_str(), service.c_str());
  if (ctx_ == nullptr) {
    error = std::string("bad line settings: ") + modbus_strerror(errno);
    return false;
  }
  // libmodbus bounds the connection by the response timeout.
  set_timeout(ctx_, timeout_ms_);
  modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
  if (modbus_connect(ctx_) != 0) {
    const int e = errno;
    const bool timed_out = e == EINPROGRESS || e == ETIMEDOUT;
    error = "cannot connect to " + where + ": " +
            (timed_out           ? std::string("connection timed out")
             : e == ECONNREFUSED ? std::string("connection refused: nothing listens there; check the address and port")
                                 : std::string(modbus_strerror(e)));
    return false;
  }
  fd_ = modbus_get_socket(ctx_);
  return true;
}

bool RealPort::open_rtu(std::string& error) {
  if (!supported_baud(baud_)) {
    error = "unsupported line speed " + std::to_string(baud_) + " baud";
    return false;
  }
  const auto cannot_open = [this, &error](int e) {
    error =
        serial::open_error(device_, e, serial::device_group(device_),
                           e == ENOENT ? serial::existing_ports(serial::list_directory) : std::vector<std::string>{});
    return false;
  };
  if (const int e = serial::check_path(device_)) return cannot_open(e);
  // Another program on the line would garble every exchange: the device is
  // taken by the lock file convention and, once open, exclusively.
  if (!lock_.take(device_, error)) return false;
  ctx_ = modbus_new_rtu(device_.c_str(), baud_, parity_, data_bits_, stop_bits_);
  if (ctx_ == nullptr) {
    error = std::string("bad line settings: ") + modbus_strerror(errno);
    return false;
  }
  modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
  if (modbus_connect(ctx_) != 0) {
    const int e = errno;
    if (e != EBUSY) return cannot_open(e);
    error = "cannot open " + device_ + ": " + serial::in_use_text(serial::holders(device_));
    return false;
  }
  fd_ = modbus_get_socket(ctx_);
  // A device that has no exclusive mode is used all the same.
  serial::make_exclusive(fd_);
  // libmodbus knows only some speeds and sets 9600 for the others without a
  // word; the speed is set here and read back.
  if (!line::set_speed(fd_, baud_)) {
    error = "unsupported line speed " + std::to_string(baud_) + " baud on " + device_ + ": " + std::strerror(errno);
    return false;
  }
  // tcsetattr takes what it can of the rest too (a pseudo-terminal drops the
  // parity): parity, data bits and stop bits are read back as well, so that
  // the probe never names a framing the line does not run.
  const line::CharFraming wanted{data_bits_, parity_, stop_bits_};
  line::CharFraming got;
  if (!line::read_framing(fd_, got)) {
    error = "cannot read the line settings of " + device_ + ": " + std::strerror(errno);
    return false;
  }
  const std::string refused = line::framing_not_taken(wanted, got);
  if (!refused.empty()) {
    error = "cannot set " + device_ + " to " + line::framing_text(wanted) + ": the port does not take " + refused +
            " (it runs " + line::framing_text(got) + ")";
    return false;
  }
  if (rts_ != MODBUS_RTU_RTS_NONE) {
    // The kernel's own RS-485 mode where the port has one; ports without it
    // (most USB adapters) refuse it and keep to RTS driven around each request.
    modbus_rtu_set_serial_mode(ctx_, MODBUS_RTU_RS485);
    if (modbus_rtu_set_rts(ctx_, rts_) != 0) {
      error = "cannot drive RTS on " + device_ + ": " + modbus_strerror(errno);
      return false;
    }
  }
  return true;
}

void RealPort::close() {
  lock_.release();
  if (ctx_ != nullptr) {
    modbus_close(ctx_);
    modbus_free(ctx_);
    ctx_ = nullptr;
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
  input_seen_ = quiet_seen_ = false;
}

Endpoints RealPort::endpoints() const {
  Endpoints ends;
  sockaddr_in local{};
  sockaddr_in remote{};
  socklen_t local_size = sizeof local;
  socklen_t remote_size = sizeof remote;
  if (!tcp_ || fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      getpeername(fd_, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0 || local.sin_family != AF_INET ||
      remote.sin_family != AF_INET)
    return ends;
  ends.local_address = ntohl(local.sin_addr.s_addr);
  ends.local_port = ntohs(local.sin_port);
  ends.remote_address = ntohl(remote.sin_addr.s_addr);
  ends.remote_port = ntohs(remote.sin_port);
  return ends;
}

bool RealPort::send(const std::uint8_t* frame, int length, std::string& error) {
  // libmodbus adds the same CRC again, and raises and drops RTS around it.
  const bool sent = tcp_ ? send_all(fd_, frame, length) : modbus_send_raw_request(ctx_, frame, length - 2) >= 0;
  if (!sent) error = std::strerror(errno);
  return sent;
}

Port::Wait RealPort::wait(Clock::time_point deadline) {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {interrupt_fd_, POLLIN, 0}};
    const Clock::time_point now = Clock::now();
    const timespec left = as_timespec(deadline > now ? deadline - now : Clock::duration::zero());
    const int ready = ppoll(p, interrupt_fd_ >= 0 ? 2 : 1, &left, nullptr);
    if (ready < 0 && errno == EINTR) continue;  // a handler ran: its byte, if any, is seen next time round
    if (interrupt_fd_ >= 0 && p[1].revents != 0) return Wait::interrupted;
    input_seen_ = (p[0].revents & POLLIN) != 0;
    quiet_seen_ = false;
    if (ready > 0) return Wait::input;
    if (ready < 0) return Wait::input;  // the descriptor failed: read says how
    return Wait::deadline;
  }
}

// Without waiting: a read only where input is there (the last wait saw it, or
// a look now finds it), so that a descriptor in blocking mode cannot hold it.
long RealPort::read(std::uint8_t* into, std::size_t most, std::string& error) {
  bool seen = input_seen_;
  const bool quiet = quiet_seen_;
  input_seen_ = quiet_seen_ = false;
  if (quiet) return 0;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int ready = 1;
    if (seen)
      p.revents = POLLIN;  // as the wait saw it
    else
      ready = poll(&p, 1, 0);
    seen = false;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return 0;
    if (ready < 0 || (p.revents & POLLIN) == 0) {
      // Hung up or failed with nothing left to read.
      error = (p.revents & POLLNVAL) != 0 ? std::strerror(EBADF)
              : tcp_                      ? "the peer closed the connection"
                                          : std::strerror(EIO);
      return -1;
    }
    const ssize_t n = ::read(fd_, into, most);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n < 0) {
      error = std::strerror(errno);
      return -1;
    }
    if (n == 0 && tcp_) {
      error = "the peer closed the connection";
      return -1;
    }
    return static_cast<long>(n);
  }
}

// A request asks this first and looks for stale input next: the line is looked
// at in the same call, so that the read after it needs no look of its own.
bool RealPort::interrupted() const {
  if (interrupt_fd_ < 0 || fd_ < 0) return readable(interrupt_fd_);
  pollfd p[2] = {{interrupt_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
  if (poll(p, 2, 0) < 0) return false;
  input_seen_ = (p[1].revents & POLLIN) != 0;
  quiet_seen_ = p[1].revents == 0;
  return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace kvxlink
