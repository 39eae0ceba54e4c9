// SPDX-License-Identifier: Apache-2.0
#include "link/line.h"

#include <termios.h>

#include <cerrno>

#include "modbus/rtu_timing.h"

namespace kvxlink::line {
namespace {

// Looks up termios speed constants, applies and verifies a port's settings, and drains input until
// the line falls silent. set_speed and read_framing work on a bare descriptor and report failure
// through errno; the speed, like the framing that framing_of decodes from c_cflag, is judged by
// what the port reports back. wait_quiet sees only the Port interface and takes all its time from
// port.now(), so it runs equally in virtual time. No state is kept between calls.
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

}  // namespace

// 0 can stand for "no such speed" because the table has no B0, the termios constant that asks for
// a hang-up.
unsigned baud_constant(int baud) {
  for (const Speed& s : speeds)
    if (s.baud == baud) return static_cast<unsigned>(s.constant);
  return 0;
}

double char_ms(int baud, int data_bits, char parity, int stop_bits) {
  return modbus::rtu_character_ms(baud, data_bits, parity, stop_bits);
}

double frame_gap_ms(int baud, int data_bits, char parity, int stop_bits) {
  return modbus::rtu_frame_gap_ms(baud, data_bits, parity, stop_bits);
}

std::string framing_text(const CharFraming& framing) {
  return std::to_string(framing.data_bits) + framing.parity + std::to_string(framing.stop_bits);
}

CharFraming framing_of(unsigned control_flags) {
  struct Size {
    tcflag_t flag;
    int bits;
  };
  constexpr Size sizes[] = {{CS5, 5}, {CS6, 6}, {CS7, 7}, {CS8, 8}};
  CharFraming framing;
  // CSIZE is a field of several bits, so it is compared as a whole: CS5 is zero on Linux and could
  // not be found by testing for a set bit.
  for (const Size& size : sizes)
    if ((control_flags & CSIZE) == size.flag) framing.data_bits = size.bits;
  // PARODD counts only together with PARENB; set alone it still gives 'N'.
  framing.parity = (control_flags & PARENB) == 0 ? 'N' : (control_flags & PARODD) != 0 ? 'O' : 'E';
  framing.stop_bits = (control_flags & CSTOPB) != 0 ? 2 : 1;
  return framing;
}

// Wanted 7E2 against a port running 8N1 gives "7 data bits, parity E, 2 stop bits"; equal framings
// give an empty string, which callers test for.
std::string framing_not_taken(const CharFraming& wanted, const CharFraming& got) {
  std::string text;
  const auto add = [&text](const std::string& what) { text += (text.empty() ? "" : ", ") + what; };
  if (wanted.data_bits != got.data_bits) add(std::to_string(wanted.data_bits) + " data bits");
  if (wanted.parity != got.parity) add(std::string("parity ") + wanted.parity);
  if (wanted.stop_bits != got.stop_bits) add(std::to_string(wanted.stop_bits) + " stop bits");
  return text;
}

bool read_framing(int fd, CharFraming& got) {
  termios now{};
  if (tcgetattr(fd, &now) != 0) return false;
  got = framing_of(static_cast<unsigned>(now.c_cflag));
  return true;
}

bool set_speed(int fd, int baud) {
  const speed_t constant = static_cast<speed_t>(baud_constant(baud));
  termios tios{};
  // Must come before the cfset calls, which would take 0 as B0.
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
  // The calls before this succeeded, so errno is set by hand for callers that print it.
  if (cfgetospeed(&now) != constant || cfgetispeed(&now) != constant) {
    errno = EINVAL;
    return false;
  }
  return true;
}

Quiet wait_quiet(Port& port, Clock::time_point since, double quiet_ms, double quiet_after_bytes_ms,
                 Clock::time_point give_up, const Discard& discard) {
  Quiet q;
  // Silence that has already passed counts: with `since` 3 ms ago and quiet_ms 5, only 2 ms are
  // left to wait.
  q.last_byte = since;
  const auto as_duration = [](double ms) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
  };
  Clock::duration quiet = as_duration(quiet_ms);
  for (;;) {
    // What is there now, or what came until `give_up` when bytes come as
    // fast as they are read: a peer that never pauses cannot hold the caller.
    for (;;) {
      std::uint8_t bytes[512];
      const long n = port.read(bytes, sizeof bytes, q.error);
      if (n < 0) {
        q.result = Quiet::Result::broken;
        return q;
      }
      if (n == 0) break;
      if (discard) discard(bytes, static_cast<std::size_t>(n));
      q.discarded += static_cast<std::size_t>(n);
      q.last_byte = port.now();
      quiet = as_duration(quiet_after_bytes_ms);
      // Leaves only the inner loop; the checks below still decide between quiet and busy.
      if (q.last_byte >= give_up) break;
    }
    const Clock::time_point now = port.now();
    const Clock::time_point until = q.last_byte + quiet;
    // Tested before give_up, so a line whose silence is complete is quiet even when the deadline
    // has passed too.
    if (now >= until) return q;
    if (now >= give_up) {
      q.result = Quiet::Result::busy;
      return q;
    }
    // Input and deadline are treated alike: the loop reads again and judges the times afresh.
    if (port.wait(until < give_up ? until : give_up) == Port::Wait::interrupted) {
      q.result = Quiet::Result::interrupted;
      return q;
    }
  }
}

// With no silence asked for, the first check after reading returns, so port.wait is not reached
// and the result is quiet or broken, as long as the port's clock does not run backwards.
Quiet discard_pending(Port& port, const Discard& discard) {
  const Clock::time_point now = port.now();
  return wait_quiet(port, now, 0.0, 0.0, now, discard);
}

}  // namespace kvxlink::line
