// SPDX-License-Identifier: Apache-2.0
// RTU frames over TCP (a serial device server in transparent mode), in
// virtual time: requests go out as RTU frames with their CRC, answers are cut
// and checked as on a serial line and the line is kept in step as one, while
// the connection is lost and made again as Modbus TCP's is.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/kvxlink.h"
#include "standin/standin.h"
#include "tests/link/fair_answers.h"
#include "tests/link/recording_device.h"
#include "tests/link/virtual_line.h"

namespace {

using Framing = MeterSide::Framing;
using Bytes = MeterSide::Bytes;
using Writes = std::vector<MeterSide::Write>;
using fair_answers::ms_between;
using fair_answers::signature;
using kvxlink::Cause;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr int timeout_ms = 100;

Bytes fair(const MeterSide::Request& r) { return fair_answers::fair(Framing::rtu, r); }

class RtuOverTcp : public ::testing::Test {
 protected:
  void SetUp() override { standin::set_recording(false); }
  void TearDown() override {
    link.reset();
    standin::set_recording(true);
  }

  void start(MeterSide::Script script) {
    link.reset();
    line = std::make_unique<VirtualLine>(Framing::rtu, VirtualLine::Carrier::socket, std::move(script));
    kvxlink::Settings settings;
    settings.transport = kvxlink::Settings::Transport::rtu_tcp;
    settings.host = "127.0.0.1";
    settings.port = 502;
    settings.timeout_ms = timeout_ms;
    link = std::make_unique<kvxlink::Link>(settings, line->port());
    ASSERT_TRUE(link->open()) << link->last_error();
  }
  void read(RecordingDevice& d, int address = 5505, int count = 64) {
    d.modbus_read_registers(address, count);
    link->service(d);
  }

  std::unique_ptr<VirtualLine> line;
  std::unique_ptr<kvxlink::Link> link;
};

TEST_F(RtuOverTcp, RequestsAreRtuFramesWithTheirCrc) {
  start([](const MeterSide::Request& r) { return Writes{{milliseconds(20), fair(r)}}; });
  RecordingDevice device;
  read(device);
  device.modbus_write_register(4000, 7);
  link->service(device);
  ASSERT_EQ(line->requests().size(), 2u);
  const Bytes& frame = line->requests()[0].frame;
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ(frame, (Bytes{0x01, 0x03, 0x15, 0x81, 0x00, 0x40, frame[6], frame[7]}));
  const std::uint16_t crc = MeterSide::crc16(frame.data(), 6);
  EXPECT_EQ(frame[6], crc & 0xFF);  // low byte first
  EXPECT_EQ(frame[7], crc >> 8);
  EXPECT_EQ(line->requests()[1].frame.size(), 8u);
  ASSERT_EQ(device.answers.size(), 2u);  // the read's words, then the write's echo
  EXPECT_EQ(device.answers[0].words, signature(1, 64));
  EXPECT_EQ(link->stats().answered, 2u);
  EXPECT_NEAR(link->stats().latency_max_ms, 20.0, 0.01);
  EXPECT_EQ(link->settings().describe(), "rtu-tcp 127.0.0.1:502 slave 1");
}

// Each failure under its one cause, in the words of the RTU line where they
// apply, naming the device server where the serial settings are its own.
TEST_F(RtuOverTcp, EachFailureNamesItsCause) {
  const auto silent = [](const MeterSide::Request&) { return Writes{}; };
  const auto plain_read = [](VirtualLine&) {};
  struct Case {
    const char* what;
    MeterSide::Script answer;
    std::function<void(VirtualLine&)> before;
    Cause cause;
    const char* words;
  };
  const Case cases[] = {
      {"silence", silent, plain_read, Cause::silent,
       "read 64 at 5505: no answer within 100 ms: check the unit id, the device server's serial settings, A/B "
       "wiring; `--scan` finds meters"},
      {"a broken CRC",
       [](const MeterSide::Request& r) {
         Bytes b = fair(r);
         b.back() ^= 0x40;
         return Writes{{{}, b}};
       },
       plain_read, Cause::garbled, "133 bytes, no valid answer: usually the device server's line speed or parity"},
      {"noise",
       [](const MeterSide::Request&) {
         return Writes{{{}, Bytes{0x44, 0x9A, 0x10, 0x00, 0xFE}}};
       },
       plain_read, Cause::garbled, "5 bytes, no valid answer: usually the device server's line speed or parity"},
      {"a Modbus TCP answer (a server not in transparent mode)",
       [](const MeterSide::Request& r) {
         MeterSide::Request tcp = r;
         tcp.transaction = 1;
         return Writes{{{}, MeterSide::read_answer(Framing::tcp, tcp, signature(r.serial, r.count))}};
       },
       plain_read, Cause::garbled, "no valid answer"},
      {"another unit's answer",
       [](const MeterSide::Request& r) {
         MeterSide::Request other = r;
         other.unit = 9;
         return Writes{{{}, fair(other)}};
       },
       plain_read, Cause::mismatched, "answer from unit 9, not 1: another device answered"},
      {"an exception",
       [](const MeterSide::Request& r) {
         return Writes{{{}, MeterSide::exception(Framing::rtu, r, 2)}};
       },
       plain_read, Cause::exception, "the meter refused the read: exception 2, illegal data address"},
      {"half an answer",
       [](const MeterSide::Request& r) {
         const Bytes whole = fair(r);
         return Writes{{{}, Bytes(whole.begin(), whole.begin() + 50)}};
       },
       plain_read, Cause::late, "answer not complete within 100 ms (50 of 133 bytes)"},
      {"a hang-up", silent, [](VirtualLine& l) { l.hang_up(milliseconds(5)); }, Cause::line_down,
       "read 64 at 5505: the peer closed the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.answer);
    c.before(*line);
    RecordingDevice device;
    read(device);
    EXPECT_EQ(device.errors, 1);
    EXPECT_TRUE(device.answers.empty());
    EXPECT_EQ(link->last_cause(), c.cause) << link->last_error();
    EXPECT_NE(link->last_error().find(c.words), std::string::npos) << link->last_error();
    EXPECT_EQ(link->stats().errors, 1u);
    EXPECT_EQ(link->stats().count(c.cause), 1u);
  }
}

// A lost connection costs its request and is made again for the next one.
TEST_F(RtuOverTcp, AHangUpIsConnectedAgainAtTheNextRequest) {
  start([](const MeterSide::Request& r) { return r.serial == 2 ? Writes{} : Writes{{{}, fair(r)}}; });
  RecordingDevice device;
  read(device);
  line->hang_up(milliseconds(5));
  read(device);
  EXPECT_EQ(link->last_cause(), Cause::line_down);
  EXPECT_FALSE(link->is_open());
  read(device);
  EXPECT_EQ(link->last_cause(), Cause::none) << link->last_error();
  ASSERT_EQ(device.answers.size(), 2u);
  EXPECT_EQ(device.answers[1].words, signature(3, 64));
  EXPECT_EQ(link->stats().reconnects, 1u);
  EXPECT_EQ(link->stats().count(Cause::line_down), 1u);
}

// Bytes that make no answer leave the connection as it is (the serial line
// behind the server would go on talking on a new one): the next request waits
// until the line has been quiet for a timeout, as on RTU, and gets its own
// answer.
TEST_F(RtuOverTcp, AfterGarbageTheLineIsHeardOutNotReconnected) {
  start([](const MeterSide::Request& r) {
    if (r.serial != 1) return Writes{{{}, fair(r)}};
    return Writes{{{}, Bytes{0x44, 0x9A, 0x10}}, {milliseconds(30), Bytes{0x31, 0x7F}}};
  });
  RecordingDevice device;
  read(device);
  EXPECT_EQ(link->last_cause(), Cause::garbled);
  read(device);
  EXPECT_EQ(link->last_cause(), Cause::none) << link->last_error();
  ASSERT_EQ(device.answers.size(), 1u);
  EXPECT_EQ(device.answers[0].words, signature(2, 64));
  EXPECT_EQ(link->stats().reconnects, 0u);
  const auto& seen = line->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(ms_between(seen[0].arrived, seen[1].arrived), 30 + timeout_ms);
}

// An answer after the timeout may still come on the same connection: it is
// named late, and never taken for the next request's.
TEST_F(RtuOverTcp, ALateAnswerIsNotTheNextOnes) {
  start([](const MeterSide::Request& r) {
    if (r.serial == 1) return Writes{{milliseconds(timeout_ms + 20), fair(r)}};
    return Writes{{{}, fair(r)}};
  });
  RecordingDevice device;
  read(device);
  EXPECT_EQ(link->last_cause(), Cause::late) << link->last_error();
  EXPECT_NE(link->last_error().find("after the request: try --timeout"), std::string::npos) << link->last_error();
  read(device, 5069, 8);
  EXPECT_EQ(link->last_cause(), Cause::none) << link->last_error();
  ASSERT_EQ(device.answers.size(), 1u);
  EXPECT_EQ(device.answers[0].words, signature(2, 8));
}

// The tap hears RTU frames, so that a capture holds them as RTU.
TEST_F(RtuOverTcp, TheTapHearsRtuFrames) {
  struct Heard : kvxlink::Tap {
    void event(const kvxlink::TapEvent& e) override {
      if (e.kind == kvxlink::TapEvent::Kind::sent || e.kind == kvxlink::TapEvent::Kind::received) rtu.push_back(e.rtu);
      if (e.kind == kvxlink::TapEvent::Kind::opened) opened = e.text;
    }
    std::vector<bool> rtu;
    std::string opened;
  } tap;
  start([](const MeterSide::Request& r) { return Writes{{{}, fair(r)}}; });
  link->close();
  link->set_tap(&tap);
  RecordingDevice device;
  read(device);
  EXPECT_EQ(tap.rtu, (std::vector<bool>{true, true}));
  EXPECT_EQ(tap.opened, "rtu-tcp 127.0.0.1:502");
}

}  // namespace
