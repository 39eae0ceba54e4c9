// SPDX-License-Identifier: Apache-2.0
// The measurement snapshot (801 text, 803 address) and the value query. The
// expected values are built here from the meter's documented register map, not
// from the driver's table.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "tests/meter_fixture.h"
#include "tests/support/register_oracle.h"

namespace {

// What the snapshot must hold for these registers, member by member from the
// oracle's map.
Json::Value expected_snapshot(const std::vector<std::uint16_t>& measure, const std::vector<std::uint16_t>& energy,
                              const std::string& time) {
  Json::Value value(Json::objectValue);
  for (const oracle::Row& row : oracle::registers()) value[row.key] = oracle::value(row, measure.data(), energy.data());
  value[oracle::update_time().key] = time;
  return value;
}

class Snapshot : public MeterTest {
 protected:
  void SetUp() override {
    MeterTest::SetUp();
    standin::fix_calendar(&stamp);
  }
  void TearDown() override {
    standin::fix_calendar(nullptr);
    MeterTest::TearDown();
  }

  std::string text() {
    int size = -1;
    std::vector<char> buffer(8192);
    EXPECT_EQ(control(801, nullptr, 0, buffer.data(), static_cast<int>(buffer.size()), size), 0);
    return std::string(buffer.data(), static_cast<std::size_t>(size));
  }

  Json::Value parsed() {
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text(), value));
    return value;
  }

  const Json::Value* address() {
    const Json::Value* value = nullptr;
    int size = -1;
    EXPECT_EQ(control(803, nullptr, 0, &value, sizeof value, size), 0);
    EXPECT_EQ(size, static_cast<int>(sizeof(void*)));
    return value;
  }

  ttime stamp{2024, 5, 7, 9, 3, 1};
};

struct DecodeCase {
  const char* key;
  std::vector<std::uint16_t> words;  // measure word, or energy high and low
  double value;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.key; }

class Decoding : public Snapshot, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(Decoding, GivesTheExactPublishedValue) {
  const DecodeCase& c = GetParam();
  auto measure = ramp(64, 0, 0);
  auto energy = ramp(8, 0, 0);
  const oracle::Row& row = oracle::member(c.key);
  std::vector<std::uint16_t>& block = row.block == oracle::Block::energy ? energy : measure;
  std::copy(c.words.begin(), c.words.end(), block.begin() + row.word);
  poll(measure, energy);
  const Json::Value snapshot = parsed();
  ASSERT_TRUE(snapshot.isMember(c.key));
  EXPECT_EQ(snapshot[c.key].asDouble(), c.value);
  EXPECT_TRUE(snapshot[c.key].isDouble());
}

// Every kind of member: voltages, currents, power factors, the frequency and
// the neutral current are the register itself; active, reactive and apparent
// powers and both demands are thousandths, in single precision.
INSTANTIATE_TEST_SUITE_P(
    Registers, Decoding,
    ::testing::Values(
        DecodeCase{"A相电压", {230}, 230.0}, DecodeCase{"频率", {0}, 0.0}, DecodeCase{"AB线电压", {3993}, 3993.0},
        DecodeCase{"A相电流", {1234}, 1234.0}, DecodeCase{"总功率因数", {981}, 981.0},
        DecodeCase{"计算中性线电流 Inc", {17}, 17.0}, DecodeCase{"频率", {5000}, 5000.0},
        DecodeCase{"A相有功功率", {1234}, 1.2339999675750732}, DecodeCase{"三相相有功功率", {65535}, 65.53500366210938},
        DecodeCase{"B相无功功率", {1}, 0.0010000000474974513}, DecodeCase{"C相视在功率", {1234}, 1.2339999675750732},
        DecodeCase{"总有功功率实时需量", {999}, 0.9990000128746033},
        DecodeCase{"总有功功率预测需量", {2047}, 2.046999931335449}, DecodeCase{"总有功功率预测需量", {0}, 0.0},
        DecodeCase{"正向有功电能", {0, 123}, 12.3}, DecodeCase{"反向有功电能", {0x0100, 0x0001}, 1677721.7},
        DecodeCase{"正向无功电能", {0x8000, 0}, -214748364.8}, DecodeCase{"反向无功电能", {0xFFFF, 0xFFFF}, -0.1},
        DecodeCase{"正向有功电能", {0x7FFF, 0xFFFF}, 214748364.7}));

TEST_F(Snapshot, HoldsEveryMeasurementAndTheUpdateTime) {
  const auto measure = ramp(64, 200, 37);
  const auto energy = std::vector<std::uint16_t>{0, 123, 0x0100, 1, 0x8000, 0, 0x1234, 0x5678};
  poll(measure, energy);
  const Json::Value expected = expected_snapshot(measure, energy, "2024-5-7 9:3:1");
  EXPECT_EQ(parsed(), expected);
  EXPECT_EQ(text(), Json::FastWriter().write(expected));
  EXPECT_EQ(address()->getMemberNames(), expected.getMemberNames());
}

TEST_F(Snapshot, UpdateTimeHasNoLeadingZeros) {
  const std::pair<ttime, const char*> cases[] = {{{2024, 12, 31, 23, 59, 58}, "2024-12-31 23:59:58"},
                                                 {{2025, 1, 2, 0, 0, 0}, "2025-1-2 0:0:0"},
                                                 {{999, 10, 9, 10, 9, 10}, "999-10-9 10:9:10"}};
  for (const auto& [fields, text] : cases) {
    standin::fix_calendar(&fields);
    poll();
    EXPECT_EQ(parsed()["更新时间"].asString(), text);
    EXPECT_EQ(oracle::update_time_text(fields), text);
  }
}

// The host's calendar fields at their largest give the longest text, and it
// is shown whole; at zero, the shortest.
TEST_F(Snapshot, UpdateTimeHoldsTheLargestFieldsWhole) {
  const std::pair<ttime, const char*> cases[] = {{{65535, 255, 255, 255, 255, 255}, "65535-255-255 255:255:255"},
                                                 {{65535, 1, 1, 0, 0, 0}, "65535-1-1 0:0:0"},
                                                 {{0, 0, 0, 0, 0, 0}, "0-0-0 0:0:0"}};
  for (const auto& [fields, text] : cases) {
    standin::fix_calendar(&fields);
    poll();
    EXPECT_EQ(parsed()["更新时间"].asString(), text);
    EXPECT_EQ((*address())["更新时间"].asString(), text);
    EXPECT_EQ(oracle::update_time_text(fields), text);
  }
}

TEST_F(Snapshot, BeforeTheFirstRoundNothingIsBuilt) {
  EXPECT_EQ(text(), "null\n");
  const Json::Value* value = address();
  EXPECT_EQ(value, &meter.snapshot);
  EXPECT_TRUE(value->isNull());
  EXPECT_TRUE(meter.snapshot_time.is_not_a_date_time());
}

TEST_F(Snapshot, TextIntoABufferTooSmallWritesNothingButTellsTheSize) {
  poll();
  const std::string full = text();
  for (int out_len : {0, -1, static_cast<int>(full.size()) - 1}) {
    std::vector<char> buffer(full.size() + 8, '#');
    int size = -1;
    EXPECT_EQ(control(801, nullptr, 0, buffer.data(), out_len, size), -1) << out_len;
    EXPECT_EQ(size, static_cast<int>(full.size()));
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(buffer.size(), '#'));
  }
  std::vector<char> exact(full.size() + 1, '#');
  int size = -1;
  EXPECT_EQ(control(801, nullptr, 0, exact.data(), static_cast<int>(full.size()), size), 0);
  EXPECT_EQ(std::string(exact.data(), full.size()), full);
  EXPECT_EQ(exact.back(), '#');  // no terminator
}

TEST_F(Snapshot, SnapshotCodesLeaveCommandsAndTheExchangeAlone) {
  meter.exchange_state = 206;
  meter.command_result = 3;
  standin::clear_calls();
  text();
  address();
  EXPECT_EQ(meter.exchange_state, 206);
  EXPECT_EQ(meter.command_result, 3);
  EXPECT_TRUE(ops().empty());
}

TEST_F(Snapshot, IsDecodedOncePerRound) {
  poll(ramp(64, 10), ramp(8, 0));
  const std::string first = text();
  // What a client does to the value at the 803 address stays until the next
  // round: between rounds nothing is decoded again.
  Json::Value* value = const_cast<Json::Value*>(address());
  (*value)["A相电压"] = "touched";
  EXPECT_EQ(parsed()["A相电压"].asString(), "touched");
  poll(ramp(64, 10), ramp(8, 0));
  EXPECT_EQ(text(), first);
}

TEST_F(Snapshot, ARebuildUpdatesEveryMemberWhereItIs) {
  // A client in the host's process may keep references into the 803 value;
  // later rounds update the members it refers to.
  poll(ramp(64, 10), ramp(8, 0));
  const Json::Value* value = address();
  std::map<std::string, const Json::Value*> members;
  for (const std::string& key : value->getMemberNames()) members[key] = &(*value)[key];
  standin::fix_calendar(nullptr);
  poll(ramp(64, 20), ramp(8, 5));
  EXPECT_EQ(address(), value);
  EXPECT_EQ(value->getMemberNames().size(), members.size());
  for (const auto& [key, member] : members) EXPECT_EQ(&(*value)[key], member) << key;
  EXPECT_EQ(members.at("A相电压")->asDouble(), 20.0);
  EXPECT_NE(members.at("更新时间")->asString(), "2024-5-7 9:3:1");
}

TEST_F(Snapshot, ARoundRestoresAValueAClientMadeSomethingElse) {
  // A client in the host's process may assign anything at the 803 address;
  // the next rebuild must not throw into the host because of it.
  const Json::Value replacements[] = {Json::Value(42), Json::Value("text"), Json::Value(Json::arrayValue),
                                      Json::Value(true), Json::Value(Json::nullValue)};
  for (const Json::Value& replacement : replacements) {
    SCOPED_TRACE(Json::FastWriter().write(replacement));
    poll(ramp(64, 10), ramp(8, 0));
    *const_cast<Json::Value*>(address()) = replacement;
    poll(ramp(64, 30), ramp(8, 0));
    const Json::Value value = parsed();
    EXPECT_EQ(value.size(), oracle::snapshot_members());
    EXPECT_EQ(value["A相电压"].asDouble(), 30.0);
  }
}

TEST_F(Snapshot, ARoundAfterAClientChangedTheMembersStillWritesEveryOne) {
  // A rebuild writes members in place while the value holds exactly the
  // meter's members; a client may add, remove or replace some through 803.
  const std::pair<const char*, void (*)(Json::Value&)> edits[] = {
      {"a key added", [](Json::Value& v) { v["额外"] = 1; }},
      {"a key added before all others", [](Json::Value& v) { v["0"] = 1; }},
      {"a key removed", [](Json::Value& v) { v.removeMember("B相电压"); }},
      {"one removed, one added",
       [](Json::Value& v) {
         v.removeMember("频率");
         v["频率x"] = 2;
       }},
      {"a member made an object", [](Json::Value& v) { v["A相电压"] = Json::Value(Json::objectValue); }},
      {"the update time made a number", [](Json::Value& v) { v["更新时间"] = 5; }},
  };
  std::uint16_t first = 10;
  for (const auto& [what, edit] : edits) {
    SCOPED_TRACE(what);
    poll(ramp(64, first), ramp(8, 0));
    edit(*const_cast<Json::Value*>(address()));
    first = static_cast<std::uint16_t>(first + 100);
    poll(ramp(64, first), ramp(8, 3));
    const Json::Value got = parsed();
    const Json::Value expected = expected_snapshot(ramp(64, first), ramp(8, 3), "2024-5-7 9:3:1");
    for (const char* key : {"A相电压", "B相电压", "频率", "正向有功电能", "更新时间"})
      EXPECT_EQ(got[key], expected[key]) << key;
    EXPECT_EQ(got["A相电压"].asDouble(), first);
    for (const std::string& key : got.getMemberNames()) EXPECT_FALSE(got[key].isObject()) << key;
  }
}

TEST_F(Snapshot, EveryRoundIsPickedUpEvenWithinOneSecond) {
  poll(ramp(64, 10), ramp(8, 0));
  EXPECT_EQ(parsed()["A相电压"].asDouble(), 10.0);
  for (std::uint16_t n = 1; n <= 3; ++n) {
    poll(ramp(64, static_cast<std::uint16_t>(10 + n)), ramp(8, 0));
    EXPECT_EQ(parsed()["A相电压"].asDouble(), 10.0 + n);
  }
  EXPECT_EQ(meter.snapshot_time, meter.last_update);
}

TEST_F(Snapshot, AHalfReadRoundIsNotShown) {
  poll(ramp(64, 10), ramp(8, 1));
  const std::string before = text();
  meter.RefreshStatus();
  standin::answer(meter, ramp(64, 500));  // measure of the next round, energy still to come
  EXPECT_EQ(text(), before);
  standin::answer(meter, ramp(8, 900));
  const Json::Value expected = expected_snapshot(ramp(64, 500), ramp(8, 900), "");
  EXPECT_EQ(parsed()["A相电压"], expected["A相电压"]);
  EXPECT_EQ(parsed()["正向有功电能"], expected["正向有功电能"]);
}

TEST_F(Snapshot, AnAdoptedRecordIsShownWithTheTimeOfAdoption) {
  QRM710_Data_t stored{};
  const std::uint16_t voltage = 229;
  std::memcpy(reinterpret_cast<unsigned char*>(&stored) + RecordAt::measure, &voltage, 2);
  stored.update_time = ttime{2001, 1, 1, 1, 1, 1};
  ASSERT_EQ(meter.LoadFromCache(reinterpret_cast<const unsigned char*>(&stored), sizeof stored), 1);
  EXPECT_EQ(parsed()["A相电压"].asDouble(), 229.0);
  EXPECT_EQ(parsed()["更新时间"].asString(), "2024-5-7 9:3:1");
}

class ValueQuery : public Snapshot {
 protected:
  // Sets the host's fields as a host may (its own, public): last_update
  // `seconds` before now, or left as it is when `seconds` is empty. False if
  // the clock ticked meanwhile and the age is not exact.
  bool host_sets(unsigned char status, std::optional<long> seconds) {
    using namespace boost::posix_time;
    const ptime now = second_clock::local_time();
    {
      std::lock_guard<std::mutex> lock(meter.host_fields_mutex);
      meter.data_status = status;
      if (seconds) meter.last_update = now - boost::posix_time::seconds(*seconds);
    }
    message = query();
    return second_clock::local_time() == now;
  }

  std::string query() {
    try {
      meter.Get_Value(3, "A相电压");
    } catch (const std::out_of_range& e) {
      return e.what();
    }
    return "returned";
  }

  std::string message;
};

TEST_F(ValueQuery, SaysNotReadyBeforeTheFirstRound) {
  EXPECT_EQ(query(), "数据未就绪");
  EXPECT_THROW(meter.Get_Value(0, ""), std::out_of_range);
}

TEST_F(ValueQuery, SaysUnsupportedRightAfterARound) {
  poll();
  EXPECT_EQ(query(), "不支持变量");
}

// The answer follows the host's data_status and last_update, whoever set them
// and whether or not the device ever polled.
struct HostFields {
  const char* what;
  bool polled;
  unsigned char status;
  std::optional<long> age;  // seconds; empty: last_update left as it is
  const char* answer;
};

void PrintTo(const HostFields& c, std::ostream* os) { *os << c.what; }

class ValueFromHostFields : public ValueQuery, public ::testing::WithParamInterface<HostFields> {};

TEST_P(ValueFromHostFields, AnswersWhatTheFieldsSay) {
  const HostFields& c = GetParam();
  if (c.polled) poll();
  for (int attempt = 0; attempt < 5 && !host_sets(c.status, c.age); ++attempt) {
  }
  EXPECT_EQ(message, c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValueFromHostFields,
    ::testing::Values(HostFields{"never polled, host marks it ready and current", false, 1, 0, "不支持变量"},
                      HostFields{"never polled, host marks it ready a minute old", false, 1, 61, "数据已超时"},
                      HostFields{"never polled, host marks it ready without a time", false, 1, std::nullopt,
                                 "数据已超时"},
                      HostFields{"polled, host moves last_update an hour back", true, 1, 3600, "数据已超时"},
                      HostFields{"polled, 60 s old", true, 1, 60, "不支持变量"},
                      HostFields{"polled, 61 s old", true, 1, 61, "数据已超时"},
                      HostFields{"polled, clock set back behind last_update", true, 1, -30, "不支持变量"},
                      HostFields{"polled, host marks it not ready", true, 0, 0, "数据未就绪"},
                      HostFields{"polled, a status other than 1", true, 2, 0, "数据未就绪"}));

// A device of the family that has no value query of its own answers with
// the family's: not ready, whatever its data; the meter answers from them.
class BareRecordDevice : public UniDataDevice<QRM710_Data_t, SPModbus, 5156> {
 public:
  int process_payload(tab_type, unsigned int) override { return 0; }
};

TEST_F(ValueQuery, TheFamilysOwnQuerySaysNotReadyWhateverTheData) {
  BareRecordDevice bare;
  const QRM710_Data_t stored{};
  ASSERT_EQ(bare.LoadFromCache(reinterpret_cast<const unsigned char*>(&stored), sizeof stored), 1);
  ASSERT_EQ(meter.LoadFromCache(reinterpret_cast<const unsigned char*>(&stored), sizeof stored), 1);
  EXPECT_EQ(bare.data_status, 1);
  const VDeviceInterface& device = bare;
  try {
    device.Get_Value(0, "A相电压");
    ADD_FAILURE() << "returned a value";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "数据未就绪");
  }
  EXPECT_EQ(query(), "不支持变量");
}

}  // namespace
