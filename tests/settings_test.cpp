// SPDX-License-Identifier: Apache-2.0
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "tests/meter_fixture.h"

namespace {

// Runs JSON settings through the meter's InitSetting and checks the record's id, b_mode and the
// base call that follows. The order is id first, then the mode, then the Modbus base, so settings
// of the wrong type throw with the id already stored and the base not called. The tests parse
// their text with the local helper, which fails the test on text that is not valid JSON.
Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, value)) << text;
  return value;
}

class Settings : public MeterTest {};

TEST_F(Settings, CopiesTheDeviceIdFirstAndReturnsTheModbusBaseResult) {
  // Four different bytes make the order visible: the record holds them as 44 33 22 11.
  meter.device_id = 0x11223344;
  host().init_setting_result = 7;
  EXPECT_EQ(meter.InitSetting(parse("{}")), 7);
  EXPECT_EQ(meter.record.id, 0x11223344u);
  const auto bytes = record_bytes(meter.record);
  EXPECT_EQ((std::vector<unsigned char>(bytes.begin() + RecordAt::id, bytes.begin() + RecordAt::measure)),
            (std::vector<unsigned char>{0x44, 0x33, 0x22, 0x11}));
  // Settings touch nothing in the record past the id; the measurements stay zero until a round or
  // an adoption fills them.
  for (std::size_t i = RecordAt::measure; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  EXPECT_EQ(meter.b_mode, 1);
  EXPECT_EQ(ops(), (std::vector<std::string>{"InitSetting"}));
  EXPECT_EQ(calls_named("InitSetting")[0].name, "{}\n");
}

struct ModeCase {
  const char* settings;
  std::int32_t expected;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.settings; }

class ModeConversion : public Settings, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeConversion, StoresTheLeadingNumberTruncatedTowardZero) {
  // Starting from 1 tells the outcomes apart: rows that expect 1 show a mode left alone, rows that
  // expect 0 a mode that was written.
  meter.b_mode = 1;
  meter.InitSetting(parse(GetParam().settings));
  EXPECT_EQ(meter.b_mode, GetParam().expected) << GetParam().settings;
  EXPECT_EQ(calls_named("InitSetting").size(), 1u);
}

// Fractions are cut, not rounded: 2.9 gives 2 and -1.5 gives -1. Booleans give 0, true included.
// The text 2147483648 is one past the 32-bit maximum and becomes 2147483647, while -2147483648
// just fits.
INSTANTIATE_TEST_SUITE_P(
    BMode, ModeConversion,
    ::testing::Values(
        ModeCase{R"({"appSetting":{"b_mode":2}})", 2}, ModeCase{R"({"appSetting":{"b_mode":2.9}})", 2},
        ModeCase{R"({"appSetting":{"b_mode":-1.5}})", -1}, ModeCase{R"({"appSetting":{"b_mode":"3"}})", 3},
        ModeCase{R"({"appSetting":{"b_mode":"2.9"}})", 2}, ModeCase{R"({"appSetting":{"b_mode":"4.7"}})", 4},
        ModeCase{R"({"appSetting":{"b_mode":"abc"}})", 0}, ModeCase{R"({"appSetting":{"b_mode":""}})", 0},
        ModeCase{R"({"appSetting":{"b_mode":true}})", 0}, ModeCase{R"({"appSetting":{"b_mode":false}})", 0},
        // beyond 32 bits: clamped; not a number: 0
        ModeCase{R"({"appSetting":{"b_mode":1e300}})", std::numeric_limits<std::int32_t>::max()},
        ModeCase{R"({"appSetting":{"b_mode":-1e300}})", std::numeric_limits<std::int32_t>::min()},
        ModeCase{R"({"appSetting":{"b_mode":"2147483648"}})", std::numeric_limits<std::int32_t>::max()},
        ModeCase{R"({"appSetting":{"b_mode":"-2147483648"}})", std::numeric_limits<std::int32_t>::min()},
        ModeCase{R"({"appSetting":{"b_mode":"inf"}})", std::numeric_limits<std::int32_t>::max()},
        ModeCase{R"({"appSetting":{"b_mode":"nan"}})", 0},
        // left as it was
        ModeCase{R"({"appSetting":{"b_mode":null}})", 1}, ModeCase{R"({"appSetting":{}})", 1},
        ModeCase{R"({"appSetting":"b_mode"})", 1}, ModeCase{R"({"appSetting":[2]})", 1},
        ModeCase{R"({"appSetting":null})", 1}, ModeCase{R"({"b_mode":5})", 1}, ModeCase{"null", 1}));

TEST_F(Settings, LaterSettingsReplaceTheModeOnlyWhenTheyCarryOne) {
  meter.InitSetting(parse(R"({"appSetting":{"b_mode":4}})"));
  meter.InitSetting(parse(R"({"appSetting":{}})"));
  EXPECT_EQ(meter.b_mode, 4);
  meter.InitSetting(parse(R"({"appSetting":{"b_mode":"9"}})"));
  EXPECT_EQ(meter.b_mode, 9);
}

TEST_F(Settings, AModeThatIsNoScalarThrowsAfterTheIdAndSkipsTheBase) {
  meter.device_id = 42;
  for (const char* text : {R"({"appSetting":{"b_mode":[1]}})", R"({"appSetting":{"b_mode":{"x":1}}})"}) {
    // Forgets the earlier pass, so the check for no base call speaks of this text only.
    standin::clear_calls();
    EXPECT_THROW(meter.InitSetting(parse(text)), Json::LogicError) << text;
    EXPECT_EQ(meter.record.id, 42u);
    // The throw comes before b_mode is written, so it keeps its starting value.
    EXPECT_EQ(meter.b_mode, 1);
    EXPECT_TRUE(calls_named("InitSetting").empty());
  }
}

TEST_F(Settings, SettingsThatAreNoObjectThrowAfterTheId) {
  meter.device_id = 43;
  // Looking up a member by name in an array makes jsoncpp throw. Only the root is this strict:
  // null there counts as having no members, and an appSetting that is an array or a text leaves
  // the mode alone.
  EXPECT_THROW(meter.InitSetting(parse("[1,2]")), Json::LogicError);
  EXPECT_EQ(meter.record.id, 43u);
  EXPECT_TRUE(calls_named("InitSetting").empty());
}

}  // namespace
