// SPDX-License-Identifier: Apache-2.0
// What can differ on the gateway's processor: the record's size, offsets and
// byte order, the width of the address code 803 hands over, unaligned client
// buffers (a word access at an odd address traps there) and the float unit's
// results. Built for the target and natively, the same program must give the
// same bytes and the same snapshot text, both fixed by golden files that
// tests/target/golden.py computed from the register map on its own.
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include "golden.h"
#include "tests/meter_fixture.h"

#if defined(__mips__)
static_assert(sizeof(void*) == 4, "the gateway has 32-bit pointers");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the gateway is little-endian");
static_assert(__mips_isa_rev == 2, "the gateway is MIPS32r2");
#endif

namespace {

std::string platform() {
  std::string name;
#if defined(__mips__)
  name = "mips32r" + std::to_string(__mips_isa_rev);
#elif defined(__x86_64__)
  name = "x86-64";
#else
  name = "native";
#endif
  name += __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? " little-endian" : " big-endian";
  name += ", " + std::to_string(sizeof(void*) * 8) + "-bit pointers";
  return name;
}

// Shows in ctest's verbose output and in the XML report what was checked
// where. On standard error: a meter test's standard output is the driver's,
// kept out of the test's output.
void report(const char* key, std::size_t value, const std::string& what) {
  ::testing::Test::RecordProperty(key, static_cast<int>(value));
  std::fprintf(stderr, "[target] %s %zu on %s\n", what.c_str(), value, platform().c_str());
}

std::vector<unsigned char> golden_record() {
  std::vector<unsigned char> bytes;
  std::istringstream lines(golden_record_text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string data = line.substr(0, line.find('#'));
    std::string digits;
    for (char c : data)
      if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
      bytes.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string first_difference(const std::vector<unsigned char>& actual, const std::vector<unsigned char>& expected) {
  for (std::size_t i = 0; i < actual.size() && i < expected.size(); ++i)
    if (actual[i] != expected[i])
      return "first difference at offset " + std::to_string(i) + ": " + std::to_string(actual[i]) + " instead of " +
             std::to_string(expected[i]);
  return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size());
}

// The round golden.py describes: the same device id, calendar and registers.
const std::vector<std::uint16_t> golden_measure = [] {
  std::vector<std::uint16_t> words = {2305,  2299, 65535, 0,   3993, 4001, 1,     32768, 1234, 999,  12345,
                                      54321, 1234, 65535, 1,   999,  1001, 33333, 7,     100,  4097, 65534,
                                      12289, 500,  1000,  999, 0,    981,  5000,  17,    1234, 2047};
  for (std::uint16_t i = 32; i < 64; ++i) words.push_back(static_cast<std::uint16_t>(0xA000 + i));
  return words;
}();
const std::vector<std::uint16_t> golden_energy = {0x1234, 0x5678, 0x0100, 0x0001, 0x8000, 0x0000, 0xFFFF, 0xFFFF};
constexpr std::uint32_t golden_device_id = 0xA1B2C3D4;
const ttime golden_calendar{2026, 12, 18, 7, 5, 9};

// The record's layout, every field: what the static_asserts of
// meter/qrm710_data.h pin at compile time, shown and checked where the
// program runs.
struct Field {
  const char* name;
  std::size_t offset;
  std::size_t size;
  std::size_t expected_offset;
  std::size_t expected_size;
};

TEST(TargetRecord, Is155PackedBytesWithEveryFieldAtItsOffset) {
  constexpr std::size_t calendar = offsetof(QRM710_Data_t, update_time);
  const std::vector<Field> fields = {
      {"id", offsetof(QRM710_Data_t, id), sizeof(QRM710_Data_t::id), 0, 4},
      {"measure", offsetof(QRM710_Data_t, measure), sizeof(QRM710_Data_t::measure), 4, 128},
      {"energy", offsetof(QRM710_Data_t, energy), sizeof(QRM710_Data_t::energy), 132, 16},
      {"update_time", calendar, sizeof(QRM710_Data_t::update_time), 148, 7},
      {"update_time.year", calendar + offsetof(ttime, year), sizeof(ttime::year), 148, 2},
      {"update_time.month", calendar + offsetof(ttime, month), sizeof(ttime::month), 150, 1},
      {"update_time.day", calendar + offsetof(ttime, day), sizeof(ttime::day), 151, 1},
      {"update_time.hour", calendar + offsetof(ttime, hour), sizeof(ttime::hour), 152, 1},
      {"update_time.minute", calendar + offsetof(ttime, minute), sizeof(ttime::minute), 153, 1},
      {"update_time.second", calendar + offsetof(ttime, second), sizeof(ttime::second), 154, 1},
  };
  for (const Field& f : fields) {
    EXPECT_EQ(f.offset, f.expected_offset) << f.name;
    EXPECT_EQ(f.size, f.expected_size) << f.name;
  }
  EXPECT_EQ(sizeof(QRM710_Data_t), 155u);
  EXPECT_EQ(alignof(QRM710_Data_t), 1u);
  EXPECT_EQ(golden_record().size(), 155u);
  report("record_size", sizeof(QRM710_Data_t), "record size in bytes");
}

class TargetRound : public MeterTest {
 protected:
  void SetUp() override {
    MeterTest::SetUp();
    standin::fix_calendar(&golden_calendar);
  }
  void TearDown() override {
    standin::fix_calendar(nullptr);
    MeterTest::TearDown();
  }

  void golden_round() {
    meter.device_id = golden_device_id;
    ASSERT_EQ(meter.InitSetting(Json::Value(Json::objectValue)), 0);
    poll(golden_measure, golden_energy);
  }

  std::vector<unsigned char> published() {
    const auto sent = calls_named("SendSP");
    return sent.empty() ? std::vector<unsigned char>{} : sent.back().bytes;
  }

  // Into an odd address, as a client's buffer may be.
  std::string text() {
    std::vector<char> buffer(8193);
    int size = -1;
    EXPECT_EQ(control(801, nullptr, 0, buffer.data() + 1, 8192, size), 0);
    if (size < 0 || size > 8192) return {};
    return std::string(buffer.data() + 1, static_cast<std::size_t>(size));
  }
};

TEST_F(TargetRound, PublishesTheGoldenRecordBytes) {
  golden_round();
  const auto bytes = published();
  EXPECT_EQ(bytes, golden_record()) << first_difference(bytes, golden_record());
  EXPECT_EQ(record_bytes(meter.record), golden_record());
}

TEST_F(TargetRound, SnapshotTextIsTheGoldenText) {
  golden_round();
  EXPECT_EQ(text(), std::string(golden_snapshot_text));
}

// A stored record at an odd address, as the host's history may hand it back.
TEST_F(TargetRound, RestoresTheGoldenRecordFromAnUnalignedBufferToTheSameSnapshot) {
  const auto golden = golden_record();
  ASSERT_EQ(golden.size(), sizeof(QRM710_Data_t));
  unsigned char storage[1 + sizeof(QRM710_Data_t)];
  std::memcpy(storage + 1, golden.data(), sizeof(QRM710_Data_t));
  ASSERT_EQ(meter.LoadFromCache(storage + 1, static_cast<int>(sizeof(QRM710_Data_t))), 1);
  EXPECT_EQ(published(), golden);
  EXPECT_EQ(text(), std::string(golden_snapshot_text));
}

// Buffers of every length around one address, each at an odd address: too
// short (negative included) is refused untouched, otherwise exactly
// sizeof(void*) bytes arrive.
TEST_F(TargetRound, Code803NeedsAndHandsOverExactlyOneAddress) {
  golden_round();
  constexpr unsigned char untouched = 0xEE;
  constexpr int address = static_cast<int>(sizeof(void*));
  for (int out_len : {-1, 0, 1, address - 1, address, address + 1, 2 * address}) {
    SCOPED_TRACE("out_len " + std::to_string(out_len));
    std::vector<unsigned char> out(1 + 2 * sizeof(void*), untouched);
    unsigned char* odd = out.data() + 1;
    int size = -1;
    const int result = control(803, nullptr, 0, odd, out_len, size);
    EXPECT_EQ(size, address);
    if (out_len < address) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(out, std::vector<unsigned char>(out.size(), untouched));
      continue;
    }
    EXPECT_EQ(result, 0);
    for (std::size_t i = sizeof(void*); i < 2 * sizeof(void*); ++i) EXPECT_EQ(odd[i], untouched) << "byte " << i;
    const Json::Value* value = nullptr;
    std::memcpy(&value, odd, sizeof value);
    ASSERT_EQ(value, &meter.snapshot);
    EXPECT_EQ(Json::FastWriter().write(*value), std::string(golden_snapshot_text));
  }
  report("address_size", sizeof(void*), "code 803 address size in bytes");
}

}  // namespace
