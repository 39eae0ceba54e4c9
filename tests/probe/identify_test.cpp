// SPDX-License-Identifier: Apache-2.0
// The questions a scan asks a device it found, on a line in virtual time: a
// device that offers regular objects, one that never stops saying "more
// follows", one that refuses, one that is silent, and a stop meanwhile.
#include "probe/device_identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "link/kvxlink.h"
#include "tests/link/virtual_line.h"
#include "tests/probe/identification_page.h"

namespace {

using identification_page::Bytes;
using identification_page::none;
using identification_page::Objects;
using identification_page::page;
using Writes = std::vector<MeterSide::Write>;

constexpr auto rtu = MeterSide::Framing::rtu;

class Identify : public ::testing::Test {
 protected:
  void start(MeterSide::Script script) {
    link.reset();  // its port is on the old line
    line = std::make_unique<VirtualLine>(rtu, std::move(script));
    kvxlink::Settings settings;
    settings.transport = kvxlink::Settings::Transport::rtu;
    settings.device = "/dev/virtual";
    link = std::make_unique<kvxlink::Link>(settings, line->port());
    ASSERT_TRUE(link->open());
  }
  std::vector<int> functions() const {
    std::vector<int> out;
    for (const MeterSide::Request& r : line->requests()) out.push_back(r.function);
    return out;
  }
  std::unique_ptr<VirtualLine> line;
  std::unique_ptr<kvxlink::Link> link;
};

// The category and first object a read device identification asked for.
std::pair<int, int> asked(const MeterSide::Request& r) {
  EXPECT_EQ(r.function, 0x2B);
  return {r.frame.at(3), r.frame.at(4)};
}

TEST_F(Identify, BasicThenRegularObjectsThenTheServerId) {
  start([](const MeterSide::Request& r) {
    const auto answer = [&r](const Bytes& pdu) { return Writes{{{}, MeterSide::frame(rtu, r, pdu)}}; };
    if (r.function == 0x11) return answer({0x11, 2, 1, 0xFF});
    const auto [category, first] = asked(r);
    if (category == 1 && first == 0) return answer(page(1, 0x82, 2, {{0, "Acme"}, {1, "PM-3"}}));
    if (category == 1) return answer(page(1, 0x82, none, {{2, "2.1"}}));
    return answer(page(2, 0x82, none, {{4, "Meter"}}));
  });
  const DeviceIdentity identity = identify(*link, 3, 200);
  EXPECT_EQ(identity.objects, (Objects{{0, "Acme"}, {1, "PM-3"}, {2, "2.1"}, {4, "Meter"}}));
  EXPECT_EQ(identity.server_id, (Bytes{1, 0xFF}));
  ASSERT_EQ(line->requests().size(), 4u);
  EXPECT_EQ(asked(line->requests()[1]), std::make_pair(1, 2));
  EXPECT_EQ(asked(line->requests()[2]), std::make_pair(2, 3));
  EXPECT_EQ(functions(), (std::vector<int>{0x2B, 0x2B, 0x2B, 0x11}));
}

// A device that says "more follows" for ever, or points back at an object
// it sent, is asked a few pages, not for ever; one that refuses
// identification is still asked for its server id; one silent to both costs
// two tries.
TEST_F(Identify, AFewQuestionsWhateverTheDeviceSays) {
  const struct {
    const char* what;
    MeterSide::Script script;
    std::size_t requests;
    std::size_t objects;
    bool server_id;
  } cases[] = {
      {"more follows for ever",
       [](const MeterSide::Request& r) {
         if (r.function == 0x11) return Writes{{{}, MeterSide::exception(rtu, r, 1)}};
         const int first = asked(r).second;
         return Writes{{{}, MeterSide::frame(rtu, r, page(1, 0x01, first + 1, {{first, "x"}}))}};
       },
       5, 4, false},
      {"next points back",
       [](const MeterSide::Request& r) {
         if (r.function == 0x11) return Writes{{{}, MeterSide::exception(rtu, r, 1)}};
         return Writes{{{}, MeterSide::frame(rtu, r, page(1, 0x01, 0, {{0, "x"}}))}};
       },
       2, 1, false},
      {"identification refused",
       [](const MeterSide::Request& r) {
         if (r.function == 0x2B) return Writes{{{}, MeterSide::exception(rtu, r, 1)}};
         return Writes{{{}, MeterSide::frame(rtu, r, Bytes{0x11, 1, 9})}};
       },
       2, 0, true},
      {"silent to both", [](const MeterSide::Request&) { return Writes{}; }, 2, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.script);
    const DeviceIdentity identity = identify(*link, 3, 200);
    EXPECT_EQ(line->requests().size(), c.requests);
    EXPECT_EQ(identity.objects.size(), c.objects);
    EXPECT_EQ(identity.server_id_answered, c.server_id);
  }
}

// Stopped, it asks nothing more. (The line is first heard for a frame's
// time, 267 ms at 9600 baud: the stop comes during the first question.)
TEST_F(Identify, AStopEndsTheQuestions) {
  start([](const MeterSide::Request&) { return Writes{}; });
  line->interrupt(std::chrono::milliseconds(400));
  const DeviceIdentity identity = identify(*link, 3, 200);
  EXPECT_TRUE(identity.empty());
  EXPECT_EQ(line->requests().size(), 1u);
}

}  // namespace
