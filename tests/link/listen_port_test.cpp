// SPDX-License-Identifier: Apache-2.0
// The monitor's read-only port: what it refuses to open and why, and on a
// pty what it hears, how its waits end (bytes, the caller's interrupt, a
// line that hangs up). Waits are bounded generously and judged by what they
// return, never by how long they took.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "line_fixture.h"
#include "link/listen_port.h"

namespace {

using kvxlink::ListenLine;
using kvxlink::ListenPort;

constexpr int generous_ms = 10000;

std::string refusal(const ListenLine& line) {
  ListenPort port;
  std::string error;
  EXPECT_FALSE(port.open(line, error));
  EXPECT_FALSE(port.is_open());
  return error;
}

TEST(ListenPort, RefusesWhatIsNoSerialPortWithWhy) {
  char file[] = "/tmp/qrm710-listen-XXXXXX";
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct Case {
    std::string device;
    std::string says;
  };
  const Case cases[] = {
      {"/dev/null", "not a serial device"},
      {file, "not a serial device"},
      {"/tmp", "not a serial device"},
      {"/tmp/qrm710-no-such-port", "no such device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const std::string error = refusal({c.device});
    EXPECT_NE(error.find("cannot open " + c.device), std::string::npos) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  std::remove(file);
}

TEST(ListenPort, RefusesASpeedNoSerialPortTakes) {
  Pty pty;
  ASSERT_TRUE(pty.open());
  ListenLine line{pty.path};
  line.baud = 12345;
  EXPECT_NE(refusal(line).find("unsupported line speed 12345"), std::string::npos);
}

TEST(ListenPort, HearsWhatTheLineCarriesAndEndsItsWaits) {
  Pty pty;
  ASSERT_TRUE(pty.open());
  ListenPort port;
  std::string error;
  ASSERT_TRUE(port.open({pty.path}, error)) << error;
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);

  std::uint8_t bytes[16] = {};
  EXPECT_EQ(port.read(bytes, sizeof bytes, error), 0) << "nothing yet, and no wait";
  EXPECT_EQ(port.wait(0, stop[0]), ListenPort::Wait::timeout);

  const std::uint8_t frame[] = {0x07, 0x03, 0x15, 0x81, 0x00, 0x40, 0x52, 0x8e};
  ASSERT_EQ(write(pty.master, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
  ASSERT_EQ(port.wait(generous_ms, stop[0]), ListenPort::Wait::readable);
  std::size_t got = 0;
  while (got < sizeof frame && port.wait(generous_ms, -1) == ListenPort::Wait::readable) {
    const long n = port.read(bytes + got, sizeof bytes - got, error);
    ASSERT_GE(n, 0) << error;
    got += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(got, sizeof frame);
  EXPECT_EQ(std::string(bytes, bytes + got), std::string(frame, frame + sizeof frame));

  ASSERT_EQ(write(stop[1], "x", 1), 1);
  EXPECT_EQ(port.wait(generous_ms, stop[0]), ListenPort::Wait::interrupted);

  // Another setting on the same device, as the line search tunes it.
  ListenLine faster{pty.path};
  faster.baud = 19200;
  faster.stop_bits = 2;
  EXPECT_TRUE(port.set_line(faster, error)) << error;

  // The other end goes away: a hang-up, not bytes (what is left to read
  // comes first, so the wait may still say readable; the read then fails).
  ::close(pty.master);
  pty.master = -1;
  ::close(pty.slave);
  pty.slave = -1;
  const ListenPort::Wait after = port.wait(generous_ms, -1);
  ASSERT_NE(after, ListenPort::Wait::timeout);
  if (after == ListenPort::Wait::readable) {
    EXPECT_EQ(port.read(bytes, sizeof bytes, error), -1);
    EXPECT_NE(error.find(pty.path), std::string::npos) << error;
  }
  ::close(stop[0]);
  ::close(stop[1]);
}

}  // namespace
