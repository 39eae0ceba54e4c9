// SPDX-License-Identifier: Apache-2.0
// What a device a scan found says of itself: its identification's pages
// taken in, the questions asked of it on a line in virtual time (a device
// that never stops saying "more follows", one that refuses, one that offers
// regular objects), and how its words are shown where a terminal and JSON
// read them.
#include "probe/device_identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <json/writer.h>

#include "link/kvxlink.h"
#include "tests/link/virtual_line.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Writes = std::vector<MeterSide::Write>;
using Objects = std::vector<std::pair<int, std::string>>;

constexpr auto rtu = MeterSide::Framing::rtu;
constexpr int none = -1;  // no more follows

// A read device identification answer's PDU: more follows from `next`,
// unless it is `none`.
Bytes page(int category, int conformity, int next, const Objects& objects) {
  Bytes pdu{0x2B,
            0x0E,
            static_cast<std::uint8_t>(category),
            static_cast<std::uint8_t>(conformity),
            static_cast<std::uint8_t>(next != none ? 0xFF : 0),
            static_cast<std::uint8_t>(next != none ? next : 0),
            static_cast<std::uint8_t>(objects.size())};
  for (const auto& [id, text] : objects) {
    pdu.push_back(static_cast<std::uint8_t>(id));
    pdu.push_back(static_cast<std::uint8_t>(text.size()));
    pdu.insert(pdu.end(), text.begin(), text.end());
  }
  return pdu;
}

TEST(DeviceIdentity, PagesAreTakenInByIdAndOnlyWhenWhole) {
  DeviceIdentity identity;
  int next = 0, conformity = 0;
  take_identification(page(1, 0x83, 2, {{1, "PM-3"}, {0, "Acme"}}), identity, next, conformity);
  EXPECT_EQ(next, 2);
  EXPECT_EQ(conformity, 0x83);
  take_identification(page(1, 0x83, none, {{2, "2.1"}, {0, "Acme"}}), identity, next, conformity);
  EXPECT_EQ(next, -1);
  EXPECT_EQ(identity.objects, (Objects{{0, "Acme"}, {1, "PM-3"}, {2, "2.1"}}));
  // A page whose objects do not fill it exactly is not taken.
  Bytes broken = page(1, 0x83, 5, {{3, "Meter"}});
  broken.push_back('!');
  take_identification(broken, identity, next, conformity);
  EXPECT_EQ(next, -1);
  EXPECT_EQ(identity.objects.size(), 3u);
  take_identification(Bytes{0x2B, 0x0E}, identity, next, conformity);
  EXPECT_EQ(identity.objects.size(), 3u);
}

TEST(DeviceIdentity, ItsWordsNeverReachTheTerminalRaw) {
  DeviceIdentity identity;
  identity.objects = {{0, "Acme \"A\\B\""}, {5, std::string("X\x1b[2J\xe9", 6)}, {0x80, "own"}};
  identity.server_id = {0x07, 0xFF, 'P', 'y', 'm', 0x00, 'o', 'k'};
  identity.server_id_answered = true;
  EXPECT_EQ(identity_text(identity),
            "vendor \"Acme \\\"A\\\\B\\\"\", model \"X\\x1b[2J\\xe9\", object 128 \"own\"; server id "
            "07ff50796d006f6b (\"Pym\")");
  Json::Value find(Json::objectValue);
  add_identity(find, identity);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // Bytes past ASCII read as Latin-1: valid UTF-8, escaped by the writer.
  EXPECT_EQ(Json::writeString(builder, find),
            "{\"identification\":{\"ModelName\":\"X\\u001b[2J\\u00e9\",\"VendorName\":\"Acme \\\"A\\\\B\\\"\","
            "\"object 128\":\"own\"},\"server_id\":\"07ff50796d006f6b\",\"server_id_text\":\"Pym\"}");
  // A device that said nothing adds nothing; an empty report is still one.
  DeviceIdentity none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(identity_text(none), "");
  none.server_id_answered = true;
  EXPECT_EQ(identity_text(none), "server id empty");
}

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
std::pair<int, int> asked(const MeterSide::Request& r) { return {r.frame[3], r.frame[4]}; }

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
         const int first = asked(r).second;
         if (r.function == 0x11) return Writes{{{}, MeterSide::exception(rtu, r, 1)}};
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
