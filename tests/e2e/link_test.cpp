// SPDX-License-Identifier: Apache-2.0
// The probe host's Modbus link against the probe's simulated meter: what it
// hands the device for each kind of request, how it reports failures, and that
// requests beyond one Modbus request never reach the line.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/kvx_device.h"
#include "link/kvxlink.h"
#include "probe/sim_meter.h"
#include "standin/standin.h"
#include "tests/link/recording_device.h"
#include "tests/support/register_oracle.h"

namespace {

using Device = RecordingDevice;

// Runs a real link over loopback TCP against a simulated meter that answers from its own thread.
// Tests queue requests on the recording device, and service() then works through them and hands
// each answer or error back to that device. Call start() before using link; a test may set faults
// in the options it passes.
class LinkTest : public ::testing::Test {
 protected:
  void start(SimMeter::Options options = {}) {
    standin::set_recording(false);
    meter = std::make_unique<SimMeter>(options);
    std::string error;
    ASSERT_TRUE(meter->start(error)) << error;
    kvxlink::Settings settings;
    settings.host = "127.0.0.1";
    settings.port = meter->port();
    settings.timeout_ms = 1000;  // the simulated meter's thread answers within it on any machine
    link = std::make_unique<kvxlink::Link>(settings);
    ASSERT_TRUE(link->open()) << link->last_error();
  }
  // Also runs after a failed start(), so either pointer may be null. The link goes first, closing
  // its connection while the meter is still running.
  void TearDown() override {
    link.reset();
    if (meter) meter->stop();
    standin::set_recording(true);
  }

  std::unique_ptr<SimMeter> meter;
  std::unique_ptr<kvxlink::Link> link;
  Device device;
};

TEST_F(LinkTest, HandsOverReadValuesAndWriteEchoes) {
  start();
  device.modbus_write_register(5505, 0xBEEF);
  const unsigned short run[] = {1, 2, 3};
  // Writes registers 5597 to 5599, which the last read below fetches again. Requests are served in
  // the order queued, so both reads see the writes.
  device.modbus_write_registers(5600 - 3, 3, run);
  device.modbus_read_registers(5505, 4);
  device.modbus_read_registers(5597, 3);
  EXPECT_EQ(link->service(device), 4u);

  ASSERT_EQ(device.answers.size(), 4u);
  EXPECT_EQ(device.errors, 0);
  EXPECT_EQ(device.answers[0].count, 1u);
  EXPECT_EQ(device.answers[0].words[0], 0xBEEF);  // the echoed value
  EXPECT_EQ(device.answers[1].count, 2u);
  EXPECT_EQ(device.answers[1].words, (std::vector<std::uint16_t>{16, 3}));  // function, echoed count
  EXPECT_EQ(device.answers[2].words[0], 0xBEEF);                            // the written register reads back
  EXPECT_EQ(device.answers[3].words, (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(link->stats().requests, 4u);
  EXPECT_EQ(link->stats().answered, 4u);
  EXPECT_EQ(link->stats().latency_samples, 4u);
  EXPECT_LE(link->stats().latency_min_ms, link->stats().latency_max_ms);
}

TEST_F(LinkTest, RefusesWhatOneModbusRequestCannotCarry) {
  start();
  struct Case {
    const char* what;
    void (*queue)(Device&);
  };
  // Static, so the lambdas can use it without a capture; a capturing lambda would not convert to
  // the plain function pointer in Case. Its 124 entries cover the longest run queued.
  static const unsigned short values[124] = {};
  // 126 and 124 are one over the limits for a read and a write. 65500 + 64 runs past the last
  // register, 65535. In the rows near INT_MAX, address plus count does not fit in an int, so a
  // check that simply added them would overflow.
  const Case cases[] = {
      {"read of 0", [](Device& d) { d.modbus_read_registers(5505, 0); }},
      {"read of 126", [](Device& d) { d.modbus_read_registers(5000, 126); }},
      {"read of -1", [](Device& d) { d.modbus_read_registers(5505, -1); }},
      {"read past 65535", [](Device& d) { d.modbus_read_registers(65500, 64); }},
      {"negative address", [](Device& d) { d.modbus_read_registers(-1, 2); }},
      {"address at the end of int", [](Device& d) { d.modbus_read_registers(INT_MAX - 1, 2); }},
      {"run at the end of int", [](Device& d) { d.modbus_write_registers(INT_MAX, 3, values); }},
      {"write of 0", [](Device& d) { d.modbus_write_registers(5505, 0, values); }},
      {"write of 124", [](Device& d) { d.modbus_write_registers(5000, 124, values); }},
      {"single write past 65535", [](Device& d) { d.modbus_write_register(65536, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, not a reference, so it keeps the counts from before this case. Device and link are
    // shared by all rows, which is why the checks compare differences.
    const auto before = link->stats();
    const int errors = device.errors;
    c.queue(device);
    // A refused request still counts as served: the return value is requests handled, not answers
    // received.
    EXPECT_EQ(link->service(device), 1u);
    EXPECT_EQ(device.errors, errors + 1);
    EXPECT_EQ(link->stats().count(kvxlink::Cause::over_limits), before.count(kvxlink::Cause::over_limits) + 1);
    EXPECT_EQ(link->stats().latency_samples, before.latency_samples) << "nothing went on the line";
    EXPECT_NE(link->last_error().find("outside Modbus limits"), std::string::npos);
  }
  EXPECT_TRUE(device.answers.empty());
  // The limits themselves are fine.
  device.modbus_read_registers(5000, 125);
  // 123 registers is the most one write may carry. The meter's echo of that count shows the
  // request was sent whole.
  device.modbus_write_registers(5000, 123, values);
  link->service(device);
  ASSERT_EQ(device.answers.size(), 2u);
  EXPECT_EQ(device.answers[1].words, (std::vector<std::uint16_t>{16, 123}));
}

TEST_F(LinkTest, ExceptionsAndTimeoutsReachOnErrorAndTheLineRecovers) {
  SimMeter::Options faults;
  faults.fault = SimMeter::Fault::timeout;
  // The fault hits the first request only, so the two after it show the line working again. The
  // exception comes next to show that it costs no reconnect: the count stays at 1.
  faults.fault_at = 1;
  faults.fault_rounds = 1;
  start(faults);
  device.modbus_read_registers(5505, 64);  // swallowed by the meter
  device.modbus_read_registers(100, 1);    // outside the meter's registers
  device.modbus_read_registers(5505, 64);
  link->service(device);
  EXPECT_EQ(device.errors, 2);
  ASSERT_EQ(device.answers.size(), 1u);
  EXPECT_EQ(device.answers[0].count, 64u);
  const auto frequency = static_cast<std::size_t>(oracle::member_by_id("frequency").word);
  // The word's index comes from the register oracle. at() throws if it lies outside the 64 words
  // read, which fails the test instead of reading stray memory.
  EXPECT_EQ(device.answers[0].words.at(frequency), 50);  // the simulated meter's
  EXPECT_EQ(link->stats().count(kvxlink::Cause::silent), 1u);
  EXPECT_EQ(link->stats().count(kvxlink::Cause::exception), 1u);
  EXPECT_EQ(link->stats().reconnects, 1u);  // after the timeout only
  EXPECT_EQ(link->stats().errors, 2u);
}

// Relies on nothing listening on port 1 of the loopback address, so the connection is refused at
// once. No meter is needed, hence no fixture.
TEST(LinkOpen, UnreachableMeterIsReportedAndRequestsFail) {
  kvxlink::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = 1;
  settings.timeout_ms = 200;
  kvxlink::Link link(settings);
  EXPECT_FALSE(link.open());
  EXPECT_NE(link.last_error().find("cannot connect to 127.0.0.1:1"), std::string::npos) << link.last_error();
  Device device;
  // A valid read, so the error must be counted as line_down and not over_limits. The device still
  // gets its error callback and is not left waiting.
  device.modbus_read_registers(5505, 64);
  link.service(device);
  EXPECT_EQ(device.errors, 1);
  EXPECT_EQ(link.stats().errors, 1u);
  EXPECT_EQ(link.stats().count(kvxlink::Cause::line_down), 1u);
  EXPECT_EQ(link.stats().count(kvxlink::Cause::over_limits), 0u);
  EXPECT_NE(link.last_error().find("connection refused"), std::string::npos) << link.last_error();
}

}  // namespace
