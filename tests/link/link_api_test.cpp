// SPDX-License-Identifier: Apache-2.0
// What the link offers its users beyond one device's requests: a unit id per
// device on a shared line, scanning tries, the line speeds it takes, RTU's
// silence between frames and TCP connections that do not complete.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "link/line.h"
#include "tests/link/line_fixture.h"

namespace {

using std::chrono::milliseconds;

TEST(LinkSpeeds, OnlySpeedsThePortCanBeSetTo) {
  for (int baud : {50, 110, 300, 1200, 1800, 2400, 9600, 19200, 38400, 57600, 115200, 230400})
    EXPECT_TRUE(kvxlink::supported_baud(baud)) << baud;
  for (int baud : {0, -9600, 1, 12345, 9601, 250000, 4000001}) EXPECT_FALSE(kvxlink::supported_baud(baud)) << baud;
}

TEST(LinkSpeeds, OpenRefusesOtherSpeedsInsteadOfRunningAt9600) {
  Pty pty;
  ASSERT_TRUE(pty.open());
  for (int baud : {12345, 250000}) {
    kvxlink::Settings settings;
    settings.transport = kvxlink::Settings::Transport::rtu;
    settings.device = pty.path;
    settings.baud = baud;
    kvxlink::Link link(settings);
    EXPECT_FALSE(link.open());
    EXPECT_EQ(link.last_error(), "unsupported line speed " + std::to_string(baud) + " baud");
  }
}

TEST(LinkSpeeds, TheSerialPortRunsAtTheSpeedAsked) {
  Pty pty;
  ASSERT_TRUE(pty.open());
  // 50 and 1800 baud are speeds libmodbus would quietly turn into 9600.
  const std::pair<int, speed_t> cases[] = {{50, B50}, {1800, B1800}, {9600, B9600}, {115200, B115200}};
  for (const auto& [baud, constant] : cases) {
    kvxlink::Settings settings;
    settings.transport = kvxlink::Settings::Transport::rtu;
    settings.device = pty.path;
    settings.baud = baud;
    kvxlink::Link link(settings);
    ASSERT_TRUE(link.open()) << link.last_error();
    termios now{};
    ASSERT_EQ(tcgetattr(pty.slave, &now), 0);
    EXPECT_EQ(cfgetospeed(&now), constant) << baud;
    EXPECT_EQ(cfgetispeed(&now), constant) << baud;
  }
}

// The framing termios flags stand for, and what of a framing asked for a
// port that runs another did not take.
TEST(LineFraming, ReadBackAndWhatWasNotTaken) {
  using kvxlink::line::CharFraming;
  const struct {
    unsigned flags;
    const char* text;
  } read[] = {{CS8, "8N1"},          {CS8 | PARENB, "8E1"},          {CS8 | PARENB | PARODD, "8O1"},
              {CS8 | CSTOPB, "8N2"}, {CS7 | PARENB | CSTOPB, "7E2"}, {CS5 | PARODD, "5N1"}};
  for (const auto& r : read) EXPECT_EQ(kvxlink::line::framing_text(kvxlink::line::framing_of(r.flags)), r.text);
  const struct {
    CharFraming wanted, got;
    const char* not_taken;
  } asked[] = {
      {{8, 'E', 1}, {8, 'N', 1}, "parity E"},
      {{8, 'O', 1}, {8, 'E', 1}, "parity O"},
      {{7, 'E', 2}, {8, 'N', 1}, "7 data bits, parity E, 2 stop bits"},
      {{8, 'N', 2}, {8, 'N', 1}, "2 stop bits"},
      {{8, 'N', 1}, {8, 'N', 1}, ""},
  };
  for (const auto& a : asked) EXPECT_EQ(kvxlink::line::framing_not_taken(a.wanted, a.got), a.not_taken);
}

// A pseudo-terminal takes stop bits but drops the parity and keeps 8 data
// bits: the link says so instead of naming a framing the line does not run.
TEST(LinkFraming, OpenRefusesAFramingThePortDoesNotTake) {
  Pty pty;
  ASSERT_TRUE(pty.open());
  const struct {
    int data_bits;
    char parity;
    int stop_bits;
    const char* error;  // empty: opens
  } cases[] = {
      {8, 'N', 1, ""},
      {8, 'N', 2, ""},
      {8, 'E', 1, ": the port does not take parity E (it runs 8N1)"},
      {8, 'O', 2, ": the port does not take parity O (it runs 8N2)"},
      {7, 'N', 1, ": the port does not take 7 data bits (it runs 8N1)"},
  };
  for (const auto& c : cases) {
    kvxlink::Settings settings;
    settings.transport = kvxlink::Settings::Transport::rtu;
    settings.device = pty.path;
    settings.data_bits = c.data_bits;
    settings.parity = c.parity;
    settings.stop_bits = c.stop_bits;
    kvxlink::Link link(settings);
    const std::string asked = std::to_string(c.data_bits) + c.parity + std::to_string(c.stop_bits);
    if (*c.error == '\0') {
      EXPECT_TRUE(link.open()) << asked << ": " << link.last_error();
      continue;
    }
    EXPECT_FALSE(link.open()) << asked;
    EXPECT_EQ(link.last_error(), "cannot set " + pty.path + " to " + asked + c.error);
  }
}

TEST(LinkGap, SilenceBetweenFramesFollowsTheLineSettings) {
  struct Case {
    int baud, data_bits;
    char parity;
    int stop_bits, extra_ms;
    double gap_ms;
  };
  const Case cases[] = {
      {9600, 8, 'N', 1, 0, 3.5 * 10 / 9.6},   {9600, 8, 'E', 1, 0, 3.5 * 11 / 9.6},
      {9600, 8, 'N', 2, 0, 3.5 * 11 / 9.6},   {2400, 7, 'O', 2, 0, 3.5 * 11 / 2.4},
      {19200, 8, 'N', 1, 0, 3.5 * 10 / 19.2}, {38400, 8, 'N', 1, 0, 1.75},
      {115200, 8, 'E', 1, 0, 1.75},           {9600, 8, 'N', 1, 20, 3.5 * 10 / 9.6 + 20},
  };
  for (const Case& c : cases) {
    kvxlink::Settings settings;
    settings.transport = kvxlink::Settings::Transport::rtu;
    settings.baud = c.baud;
    settings.data_bits = c.data_bits;
    settings.parity = c.parity;
    settings.stop_bits = c.stop_bits;
    settings.extra_gap_ms = c.extra_ms;
    EXPECT_NEAR(kvxlink::Link(settings).frame_gap_ms(), c.gap_ms, 1e-9) << c.baud << c.parity << c.extra_ms;
  }
}

class GapTest : public LineTest, public ::testing::WithParamInterface<int> {};

// On a pty, with the gap kept, every request goes out after the answer before
// it and is answered. How long each waits is asserted in virtual time
// (virtual_link_test.cpp): the meter's clock here says when its thread ran,
// not when the bytes crossed.
TEST_P(GapTest, RtuRequestsGoOutOneAfterAnotherWithTheGapKept) {
  kvxlink::Settings settings;
  settings.baud = 9600;
  settings.extra_gap_ms = GetParam();
  start(
      Framing::rtu,
      [](const MeterSide::Request& r) {
        return Writes{{{}, MeterSide::read_answer(Framing::rtu, r, std::vector<std::uint16_t>(r.count, 7))}};
      },
      settings);
  for (int i = 0; i < 6; ++i) device.modbus_read_registers(5505 + i, 2);
  link->service(device);
  ASSERT_EQ(device.answers.size(), 6u);
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].address, 5505 + static_cast<int>(i)) << "request " << i + 1;
    EXPECT_EQ(device.answers[i].words, std::vector<std::uint16_t>(2, 7)) << "request " << i + 1;
  }
  EXPECT_GT(link->stats().line_wait_ms, 0.0);
}

INSTANTIATE_TEST_SUITE_P(ExtraGap, GapTest, ::testing::Values(0, 15));

TEST_P(EachFraming, EachRequestGoesOutUnderItsDevicesUnitId) {
  start(GetParam(), [this](const MeterSide::Request& r) {
    return Writes{{{}, MeterSide::read_answer(framing, r, {r.unit, static_cast<std::uint16_t>(r.address)})}};
  });
  RecordingDevice second;
  device.slave_id = 3;
  second.slave_id = 9;
  device.modbus_read_registers(100, 2);
  second.modbus_read_registers(200, 2);
  device.modbus_read_registers(300, 2);
  link->service(device, 1);
  link->service(second);
  link->service(device);
  ASSERT_EQ(device.answers.size(), 2u);
  ASSERT_EQ(second.answers.size(), 1u);
  EXPECT_EQ(device.answers[0].words, (std::vector<std::uint16_t>{3, 100}));
  EXPECT_EQ(second.answers[0].words, (std::vector<std::uint16_t>{9, 200}));
  EXPECT_EQ(device.answers[1].words, (std::vector<std::uint16_t>{3, 300}));
  std::vector<int> units;
  for (const auto& r : requests()) units.push_back(r.unit);
  EXPECT_EQ(units, (std::vector<int>{3, 9, 3}));
}

TEST_P(EachFraming, UnitIdsOutsideTheFramingsRangeNeverReachTheLine) {
  start(GetParam(), [](const MeterSide::Request&) { return Writes{}; });
  const std::vector<int> bad = framing == Framing::tcp ? std::vector<int>{-1, 256} : std::vector<int>{0, 248, -1};
  for (int unit : bad) {
    device.slave_id = unit;
    device.modbus_read_registers(5505, 2);
    link->service(device);
    EXPECT_NE(link->last_error().find("unit id " + std::to_string(unit) + " outside"), std::string::npos)
        << link->last_error();
    EXPECT_EQ(link->probe_unit(unit, 5505, 50), kvxlink::Presence::line_error);
  }
  EXPECT_EQ(device.errors, static_cast<int>(bad.size()));
  EXPECT_EQ(link->stats().count(kvxlink::Cause::over_limits), 2 * bad.size());
  EXPECT_TRUE(requests().empty());
}

TEST_P(EachFraming, ProbeUnitTellsAnAnswerAnExceptionSilenceAndAFaultApart) {
  // Unit 7 answers only after its try gave up: that answer must not pass for
  // the next try's, whichever unit that is.
  start(GetParam(), [this](const MeterSide::Request& r) {
    const auto answer = MeterSide::read_answer(framing, r, {static_cast<std::uint16_t>(r.unit)});
    switch (r.unit) {
      case 5:
        return Writes{{{}, answer}};
      case 6:
        return Writes{{{}, MeterSide::exception(framing, r, 2)}};
      case 7:
        return Writes{{milliseconds(line_timeout_ms + 300), answer}};
      case 8: {
        MeterSide::Request other = r;
        other.unit = 5;
        return Writes{{{}, MeterSide::read_answer(framing, other, {5})}};
      }
      default:
        return Writes{};
    }
  });
  struct Try {
    int unit;
    kvxlink::Presence presence;
  };
  const Try tries[] = {{5, kvxlink::Presence::answered}, {6, kvxlink::Presence::exception},
                       {7, kvxlink::Presence::silent},   {5, kvxlink::Presence::answered},
                       {9, kvxlink::Presence::silent},   {8, kvxlink::Presence::line_error},
                       {5, kvxlink::Presence::answered}};
  for (const Try& t : tries) {
    EXPECT_EQ(link->probe_unit(t.unit, 5069, line_timeout_ms), t.presence)
        << "unit " << t.unit << ": " << link->last_error();
  }
  EXPECT_NE(link->last_error().find("read 1 at 5069 from unit 8"), std::string::npos);
  EXPECT_EQ(link->stats().requests, 7u);
  EXPECT_EQ(link->stats().answered, 3u);
  EXPECT_EQ(link->stats().count(kvxlink::Cause::exception), 1u);
  EXPECT_EQ(link->stats().count(kvxlink::Cause::silent), 2u);
  EXPECT_EQ(link->stats().count(kvxlink::Cause::mismatched), 1u);
  EXPECT_EQ(link->stats().errors, 4u);
}

TEST_P(EachFraming, AByteOnTheInterruptDescriptorEndsAWaitAtOnce) {
  // A request to a meter that never answers, and the wait for quiet after
  // noise, each with a timeout of 30 s; a signal handler's byte comes after
  // 100 ms, from another thread.
  struct Case {
    const char* what;
    bool after_noise;
  };
  for (const Case& c : {Case{"a request", false}, Case{"a wait for quiet", true}}) {
    SCOPED_TRACE(c.what);
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    kvxlink::Settings settings = rtu_defaults();
    settings.timeout_ms = 30000;
    settings.interrupt_fd = wake[0];
    start(
        GetParam(),
        [](const MeterSide::Request& r) {
          return r.serial == 1 ? Writes{{{}, Bytes{0x01, 0x9A, 0x00}}} : Writes{};
        },
        settings);
    if (c.after_noise) {
      // Noise: TCP hangs up on it, RTU then waits 30 s of quiet.
      link->probe_unit(1, 5505, 50);
    }
    const auto began = std::chrono::steady_clock::now();
    std::thread handler([&wake] {
      std::this_thread::sleep_for(milliseconds(100));
      const char byte = 1;
      EXPECT_EQ(write(wake[1], &byte, 1), 1);
    });
    device.modbus_read_registers(5505, 8);
    link->service(device);
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    handler.join();
    EXPECT_EQ(link->last_cause(), kvxlink::Cause::interrupted) << link->last_error();
    // Ended by the byte, not by its timeout (when it ends is asserted in
    // virtual time); far from it on any machine.
    EXPECT_LT(took, settings.timeout_ms) << "the wait went on past the interrupt";
    EXPECT_EQ(link->stats().interrupted, 1u);
    stop();
    close(wake[0]);
    close(wake[1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Framings, EachFraming, ::testing::Values(Framing::tcp, Framing::rtu), framing_name);

TEST(LinkTcp, AConnectionThatDoesNotCompleteTimesOut) {
  // A listener whose queue is full: the next connection is never completed.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  kvxlink::Settings settings;
  settings.port = ntohs(address.sin_port);
  settings.timeout_ms = 100;
  kvxlink::Link first(settings);
  ASSERT_TRUE(first.open()) << first.last_error();
  kvxlink::Link second(settings);
  EXPECT_FALSE(second.open());
  EXPECT_EQ(second.last_error(),
            "cannot connect to 127.0.0.1:" + std::to_string(settings.port) + ": connection timed out");
  close(listener);
}

// A host name that does not resolve is said to be one, not a refused
// connection; one that does is connected to at the address it gave. The
// resolver is the test's: no name is looked up.
TEST(LinkTcp, AHostNameIsResolvedBeforeConnecting) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  struct Case {
    const char* what;
    int failure;  // what the resolver says; 0: 127.0.0.1
    const char* error;
  };
  const Case cases[] = {
      {"no such name", EAI_NONAME, "cannot resolve meter.site: "},
      {"no answer from the name server", EAI_AGAIN, "cannot resolve meter.site: "},
      {"a name that resolves", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> asked;
    kvxlink::Settings settings;
    settings.host = "meter.site";
    settings.port = ntohs(address.sin_port);
    settings.timeout_ms = 1000;
    settings.resolve = [&asked, &c](const std::string& host, std::string& numeric) {
      asked.push_back(host);
      if (c.failure == 0) numeric = "127.0.0.1";
      return c.failure;
    };
    kvxlink::Link link(settings);
    EXPECT_EQ(link.open(), c.failure == 0) << link.last_error();
    EXPECT_EQ(asked, std::vector<std::string>{"meter.site"});
    if (c.failure != 0) {
      EXPECT_EQ(link.last_error(), c.error + std::string(gai_strerror(c.failure)) + "; check the host name");
      EXPECT_EQ(link.last_error().find("refused"), std::string::npos);
      // And as a request's failure.
      RecordingDevice device;
      device.modbus_read_registers(5505, 64);
      link.service(device);
      EXPECT_EQ(link.last_cause(), kvxlink::Cause::line_down);
      EXPECT_EQ(link.last_error().rfind("read 64 at 5505: cannot resolve meter.site: ", 0), 0u) << link.last_error();
    }
  }
  close(listener);
}

}  // namespace
