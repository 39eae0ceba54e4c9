// SPDX-License-Identifier: Apache-2.0
// RTS for an RS-485 adapter without automatic direction control: the mode
// the link asks of libmodbus for --rts up and down, and the level RTS is
// driven to around the request as it goes out (port_lines.h records both; a
// pty has no RTS of its own). The other way round, every request would go
// out with the adapter listening and get no answer.
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include "link/frames.h"
#include "link/kvxlink.h"
#include "link/real_port.h"
#include "tests/link/line_fixture.h"
#include "tests/link/port_lines.h"

namespace {

using Event = port_lines::Event;
using Kind = Event::Kind;

// The bytes that reach the meter's end, waiting at most `ms` for each.
Bytes heard(int fd, std::size_t want, int ms) {
  Bytes out;
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) break;
    std::uint8_t buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

TEST(Rts, EachDirectionIsAskedOfThePortAndHeldWhileTheRequestGoesOut) {
  struct Case {
    const char* what;
    kvxlink::Rts rts;
    std::vector<Event> events;  // opening the port, then sending one request of 8 bytes
  };
  const Case cases[] = {
      {"up: raised to send, dropped to listen",
       kvxlink::Rts::up,
       {{Kind::rts_mode, MODBUS_RTU_RTS_UP},
        {Kind::rts_level, 0},
        {Kind::rts_level, 1},
        {Kind::write, 8},
        {Kind::rts_level, 0}}},
      {"down: dropped to send, raised to listen",
       kvxlink::Rts::down,
       {{Kind::rts_mode, MODBUS_RTU_RTS_DOWN},
        {Kind::rts_level, 1},
        {Kind::rts_level, 0},
        {Kind::write, 8},
        {Kind::rts_level, 1}}},
      {"none: left alone", kvxlink::Rts::none, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pty pty;
    ASSERT_TRUE(pty.open());
    kvxlink::Settings settings;
    settings.transport = kvxlink::Settings::Transport::rtu;
    settings.device = pty.path;
    settings.rts = c.rts;
    port_lines::reset();
    kvxlink::RealPort port(settings);
    std::string error;
    ASSERT_TRUE(port.open(error)) << error;
    std::uint8_t frame[modbus::max_rtu_adu_size];
    const int length = kvxlink::frames::rtu_frame(1, kvxlink::frames::read_registers(5505, 64), frame);
    ASSERT_TRUE(port.send(frame, length, error)) << error;
    const std::vector<Event> events = port_lines::events();
    port.close();
    // Without RTS libmodbus's writes are not on a port the recorder knows.
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(heard(pty.master, 8, 5000), Bytes(frame, frame + length)) << "the request did not reach the meter";
  }
}

}  // namespace
