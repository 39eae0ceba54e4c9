#include "link/line.h"

#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace kvxlink::line {
namespace {

struct Speed {
  int baud;
  speed_t constant;
};

// Every speed a Linux serial port can be set to by name.
constexpr Speed speeds[] = {
    {50, B50},           {75, B75},       {110, B110},     {134, B134},     {150, B150},       {200, B200},
    {300, B300},         {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
    {9600, B9600},       {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

timespec as_timespec(Clock::duration left) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

// Reads what is there now, or what came until `until` when bytes come as fast
// as they are read: a peer that never pauses cannot hold the caller. -1
// (errno set) when the descriptor fails or a stream has ended.
long read_pending(int fd, bool stream, Clock::time_point until) {
  long total = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) return total;
    if ((p.revents & POLLIN) == 0) {
      // Hung up or failed with nothing left to read.
      errno = (p.revents & POLLNVAL) != 0 ? EBADF : EIO;
      return -1;
    }
    std::uint8_t bytes[512];
    const ssize_t n = read(fd, bytes, sizeof bytes);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return -1;
    if (n == 0) {
      if (!stream) return total;  // a serial line with nothing more to give
      errno = ECONNRESET;
      return -1;
    }
    total += n;
    if (Clock::now() >= until) return total;
  }
}

}  // namespace

unsigned baud_constant(int baud) {
  for (const Speed& s : speeds)
    if (s.baud == baud) return static_cast<unsigned>(s.constant);
  return 0;
}

double char_ms(int baud, int data_bits, char parity, int stop_bits) {
  const int bits = 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits;
  return baud > 0 ? 1000.0 * bits / baud : 0.0;
}

double frame_gap_ms(int baud, int data_bits, char parity, int stop_bits) {
  if (baud > 19200) return 1.75;
  return 3.5 * char_ms(baud, data_bits, parity, stop_bits);
}

bool set_speed(int fd, int baud) {
  const speed_t constant = static_cast<speed_t>(baud_constant(baud));
  termios tios{};
  if (constant == 0) {
    errno = EINVAL;
    return false;
  }
  if (tcgetattr(fd, &tios) != 0) return false;
  if (cfsetispeed(&tios, constant) != 0 || cfsetospeed(&tios, constant) != 0) return false;
  if (tcsetattr(fd, TCSANOW, &tios) != 0) return false;
  // tcsetattr succeeds if any part of the change took; read back what the
  // port really runs at.
  termios now{};
  if (tcgetattr(fd, &now) != 0) return false;
  if (cfgetospeed(&now) != constant || cfgetispeed(&now) != constant) {
    errno = EINVAL;
    return false;
  }
  return true;
}

Quiet wait_quiet(int fd, Clock::time_point since, double quiet_ms, Clock::time_point give_up, bool stream) {
  Quiet q;
  q.last_byte = since;
  const auto quiet = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(quiet_ms));
  for (;;) {
    const long n = read_pending(fd, stream, give_up);
    if (n < 0) {
      q.result = Quiet::Result::broken;
      q.error = errno;
      return q;
    }
    const auto now = Clock::now();
    if (n > 0) {
      q.discarded += static_cast<std::size_t>(n);
      q.last_byte = now;
    }
    const auto until = q.last_byte + quiet;
    if (now >= until) return q;
    if (now >= give_up) {
      q.result = Quiet::Result::busy;
      return q;
    }
    pollfd p{fd, POLLIN, 0};
    const timespec left = as_timespec((until < give_up ? until : give_up) - now);
    if (ppoll(&p, 1, &left, nullptr) < 0 && errno != EINTR) {
      q.result = Quiet::Result::broken;
      q.error = errno;
      return q;
    }
  }
}

Quiet discard_pending(int fd, bool stream) {
  const auto now = Clock::now();
  return wait_quiet(fd, now, 0.0, now, stream);
}

bool send_all(int fd, const std::uint8_t* bytes, int length) {
  int sent = 0;
  while (sent < length) {
    const ssize_t n = send(fd, bytes + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    sent += static_cast<int>(n);
  }
  return true;
}

}  // namespace kvxlink::line
