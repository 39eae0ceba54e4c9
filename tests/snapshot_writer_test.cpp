// SPDX-License-Identifier: Apache-2.0
// The 801 text against the library's own writer: whatever a round or a client
// editing the value through the 803 address puts into the snapshot, the text
// is FastWriter's, byte for byte. The library writer used here counts its
// calls, which shows which texts the fast path wrote and which it left to the
// library.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <json/writer.h>

#include "meter/register_map.h"
#include "meter/snapshot_writer.h"
#include "tests/meter_fixture.h"

namespace {

int library_texts = 0;

std::string counted_fast_writer(const Json::Value& value) {
  ++library_texts;
  return Json::FastWriter().write(value);
}

// A JsonCpp that writes exponents with a capital E: what the self-check is
// there to catch.
std::string capital_exponent_writer(const Json::Value& value) {
  ++library_texts;
  std::string text = Json::FastWriter().write(value);
  for (std::size_t at = text.find("e+"); at != std::string::npos; at = text.find("e+", at)) text[at] = 'E';
  for (std::size_t at = text.find("e-"); at != std::string::npos; at = text.find("e-", at)) text[at] = 'E';
  return text;
}

constexpr SnapshotLayout counted_layout{QRM710::snapshot_keys.data(), QRM710::snapshot_keys.size(),
                                        &counted_fast_writer};
constexpr SnapshotLayout capital_exponent_layout{QRM710::snapshot_keys.data(), QRM710::snapshot_keys.size(),
                                                 &capital_exponent_writer};
constexpr SnapshotLayout table_order_layout{qrm710_snapshot_keys.data(), qrm710_snapshot_keys.size(),
                                            &fast_writer_text};

std::string library_real(double number) { return Json::valueToString(number); }

std::string our_real(double number) {
  char text[json_real_capacity];
  return std::string(text, json_real_text(text, number));
}

class WriterOnAMeter : public MeterTest {
 protected:
  void SetUp() override {
    MeterTest::SetUp();
    meter.snapshot_writer = SnapshotWriter(*layout);
    library_texts = 0;
  }

  std::string text() {
    std::vector<char> out(1 << 20);
    int size = -1;
    EXPECT_EQ(control(801, nullptr, 0, out.data(), static_cast<int>(out.size()), size), 0);
    return size < 0 ? std::string() : std::string(out.data(), static_cast<std::size_t>(size));
  }

  Json::Value& value() {
    Json::Value* address = nullptr;
    int size = -1;
    EXPECT_EQ(control(803, nullptr, 0, &address, sizeof address, size), 0);
    return *address;
  }

  // The text of the value as it stands, and whether the library wrote it.
  std::pair<std::string, bool> text_and_writer() {
    const int before = library_texts;
    std::string written = text();
    return {written, library_texts != before};
  }

  const SnapshotLayout* layout = &counted_layout;
};

TEST_F(WriterOnAMeter, ChecksItselfOnceAndThenWritesTheTextItself) {
  EXPECT_EQ(meter.snapshot_writer.path(), SnapshotWriter::Path::unchecked);
  poll(ramp(64, 2301, 37), {0x0012, 0x3456, 0, 0x0789, 0x0003, 0xABCD, 0xFFFF, 0xFFFF});
  const std::string first = text();
  EXPECT_EQ(first, Json::FastWriter().write(meter.snapshot));
  EXPECT_EQ(meter.snapshot_writer.path(), SnapshotWriter::Path::fast);
  EXPECT_EQ(library_texts, 1);  // the self-check's sample
  for (int round = 0; round < 3; ++round) {
    poll(ramp(64, static_cast<std::uint16_t>(round * 1000), 977), ramp(8, static_cast<std::uint16_t>(round * 7777)));
    const auto [written, by_library] = text_and_writer();
    EXPECT_EQ(written, Json::FastWriter().write(meter.snapshot));
    EXPECT_FALSE(by_library) << "round " << round;
  }
}

TEST_F(WriterOnAMeter, BeforeTheFirstRoundTheNullSnapshotIsWrittenAsTheLibraryDoes) { EXPECT_EQ(text(), "null\n"); }

// The library's exponent differs from the fast path's: every text from then
// on is the library's, the edge values' and the meter's plain ones alike.
TEST(WriterFallback, AWriterThatFormatsDifferentlyIsUsedForEveryText) {
  library_texts = 0;
  SnapshotWriter writer(capital_exponent_layout);
  Json::Value snapshot(Json::objectValue);
  snapshot["A相电压"] = 230.0;
  snapshot["更新时间"] = "2024-5-7 9:3:1";
  char buffer[4096];
  std::string spill;
  writer.write(snapshot, buffer, sizeof buffer, spill);
  EXPECT_EQ(writer.path(), SnapshotWriter::Path::library);
  for (double number : {230.0, 1e17, 0.1}) {
    snapshot["频率"] = number;
    const int before = library_texts;
    EXPECT_EQ(std::string(writer.write(snapshot, buffer, sizeof buffer, spill)), capital_exponent_writer(snapshot));
    EXPECT_EQ(library_texts, before + 2);  // the text, and the expectation above
  }
  EXPECT_EQ(writer.path(), SnapshotWriter::Path::library);
}

// JsonCpps that differ from the fast path on one shape of the self-check's
// sample alone, both late in it: booleans written in capitals, and \u escapes
// with capital hex digits (only the last, escaped, string has any).
std::string capital_true_writer(const Json::Value& value) {
  std::string text = Json::FastWriter().write(value);
  for (std::size_t at = text.find(":true"); at != std::string::npos; at = text.find(":true", at))
    text.replace(at + 1, 4, "TRUE");
  return text;
}

std::string capital_hex_writer(const Json::Value& value) {
  std::string text = Json::FastWriter().write(value);
  for (std::size_t at = text.find("\\u"); at != std::string::npos; at = text.find("\\u", at + 2))
    for (std::size_t d = at + 2; d < at + 6 && d < text.size(); ++d)
      if (text[d] >= 'a' && text[d] <= 'f') text[d] = static_cast<char>(text[d] - 'a' + 'A');
  return text;
}

constexpr std::array<std::string_view, 40> plain_keys = {
    "k00", "k01", "k02", "k03", "k04", "k05", "k06", "k07", "k08", "k09", "k10", "k11", "k12", "k13",
    "k14", "k15", "k16", "k17", "k18", "k19", "k20", "k21", "k22", "k23", "k24", "k25", "k26", "k27",
    "k28", "k29", "k30", "k31", "k32", "k33", "k34", "k35", "k36", "k37", "k38", "k39"};

// With fewer keys than shapes the self-check writes several samples; every
// one of them is compared, whatever the number of keys.
TEST(WriterFallback, TheSelfCheckComparesEveryShapeWhateverTheNumberOfKeys) {
  for (const LibraryWriter library : {&capital_true_writer, &capital_hex_writer, &capital_exponent_writer})
    for (std::size_t keys : {1u, 2u, 3u, 7u, 29u, 31u, 40u}) {
      SCOPED_TRACE(std::to_string(keys) + " keys");
      const SnapshotLayout layout{plain_keys.data(), keys, library};
      SnapshotWriter writer(layout);
      Json::Value object(Json::objectValue);
      object["k00"] = true;
      char buffer[4096];
      std::string spill;
      EXPECT_EQ(std::string(writer.write(object, buffer, sizeof buffer, spill)), library(object));
      EXPECT_EQ(writer.path(), SnapshotWriter::Path::library);
    }
  // The library's own writer agrees with the fast path on every sample.
  for (std::size_t keys : {1u, 2u, 3u, 40u}) {
    const SnapshotLayout layout{plain_keys.data(), keys, &fast_writer_text};
    SnapshotWriter writer(layout);
    Json::Value object(Json::objectValue);
    object["k00"] = 1.5;
    char buffer[4096];
    std::string spill;
    EXPECT_EQ(std::string(writer.write(object, buffer, sizeof buffer, spill)), Json::FastWriter().write(object));
    EXPECT_EQ(writer.path(), SnapshotWriter::Path::fast) << keys << " keys";
  }
}

// Keys in another order than the library's only cost a search.
TEST(WriterKeys, InTheRegisterTablesOrderGiveTheSameText) {
  SnapshotWriter writer(table_order_layout);
  Json::Value snapshot(Json::objectValue);
  for (std::size_t i = 0; i < qrm710_snapshot_keys.size(); ++i)
    snapshot[std::string(qrm710_snapshot_keys[i])] = static_cast<double>(i) / 7;
  char buffer[4096];
  std::string spill;
  EXPECT_EQ(std::string(writer.write(snapshot, buffer, sizeof buffer, spill)), Json::FastWriter().write(snapshot));
  EXPECT_EQ(writer.path(), SnapshotWriter::Path::fast);
  EXPECT_TRUE(spill.empty());
}

// The key cache worked out at compile time is the library's quoting, for the
// meter's keys and for keys of every kind of character.
TEST(WriterKeys, WorkedOutBeforehandAreTheLibrarysQuoting) {
  static constexpr std::array<std::string_view, 9> odd = {"plain",
                                                          "say \"hi\"",
                                                          "C:\\meter",
                                                          "tab\tline\nfeed\r\b\f",
                                                          "\x01\x1f\x7f/",
                                                          "二〇二四年",
                                                          "\xf0\x9f\x98\x80",
                                                          "计算中性线电流 Inc",
                                                          ""};
  constexpr auto odd_block = escaped_keys<escaped_keys_size(odd)>(odd);
  const auto check = [](const auto& keys, const auto& block) {
    std::size_t at = 0;
    for (const std::string_view key : keys) {
      const std::string quoted = Json::valueToQuotedString(std::string(key).c_str());
      ASSERT_LT(at, block.size());
      const auto length = static_cast<unsigned char>(block[at]);
      EXPECT_EQ(std::string(block.data() + at + 1, length), quoted.substr(1, quoted.size() - 2)) << key;
      at += 1u + length;
    }
    EXPECT_EQ(at, block.size());
  };
  check(odd, odd_block);
  check(QRM710::snapshot_keys, QRM710::snapshot_escaped_keys);
}

// Every meter shares the constant key cache; a writer whose constant cache
// the library disagrees with makes its own and writes the same text.
TEST_F(WriterOnAMeter, SharesTheConstantKeyCacheWhereTheLibraryAgreesWithIt) {
  static std::array<char, QRM710::snapshot_escaped_keys.size()> wrong = QRM710::snapshot_escaped_keys;
  wrong[3] = wrong[3] == 'u' ? 'U' : 'u';
  static const SnapshotLayout wrong_layout{QRM710::snapshot_keys.data(), QRM710::snapshot_keys.size(),
                                           &fast_writer_text, wrong.data(), wrong.size()};
  for (const SnapshotLayout* tried : {&QRM710::snapshot_layout, &wrong_layout}) {
    meter.snapshot_writer = SnapshotWriter(*tried);
    poll();
    const std::string written = text();
    EXPECT_EQ(written, Json::FastWriter().write(meter.snapshot));
    EXPECT_EQ(meter.snapshot_writer.path(), SnapshotWriter::Path::fast);
    EXPECT_EQ(meter.snapshot_writer.shares_layout_keys(), tried == &QRM710::snapshot_layout);
  }
}

TEST_F(WriterOnAMeter, FallsBackForTheWholeDeviceWhenTheLibraryDisagrees) {
  meter.snapshot_writer = SnapshotWriter(capital_exponent_layout);
  poll();
  const std::string first = text();
  EXPECT_EQ(first, capital_exponent_writer(meter.snapshot));
  EXPECT_EQ(meter.snapshot_writer.path(), SnapshotWriter::Path::library);
  value()["A相电压"] = 1e300;
  EXPECT_NE(text().find("1E+300"), std::string::npos);
}

struct Edit {
  const char* what;
  std::function<void(Json::Value&)> apply;
  bool fast;  // the fast path writes it; otherwise the library does
};

void PrintTo(const Edit& e, std::ostream* os) { *os << e.what; }

std::function<void(Json::Value&)> set(const char* key, Json::Value to) {
  return [key, to](Json::Value& v) { v[key] = to; };
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

const Edit edits[] = {
    {"nothing", [](Json::Value&) {}, true},
    {"0.1", set("A相电压", 0.1), true},
    {"-0.0", set("A相电压", -0.0), true},
    {"1e-7", set("B相电压", 1e-7), true},
    {"1e17", set("B相电压", 1e17), true},
    {"2^53 + 2", set("B相电压", 9007199254740994.0), true},
    {"-2^53 + 1", set("B相电压", -9007199254740991.0), true},
    {"123456789012345678", set("C相电压", 123456789012345678.0), true},
    {"1/3", set("C相电压", 1.0 / 3.0), true},
    {"a tie at the 17th digit, rounded to even", set("C相电压", std::ldexp(1.0, -25)), true},
    {"a tie at the 17th digit, rounded up to even", set("C相电压", std::ldexp(3.0, -25)), true},
    {"smallest subnormal", set("频率", std::numeric_limits<double>::denorm_min()), true},
    {"most negative double", set("频率", -std::numeric_limits<double>::max()), true},
    {"NaN", set("频率", nan), false},
    {"infinity", set("频率", inf), false},
    {"minus infinity", set("频率", -inf), false},
    {"int", set("A相电流", Json::Value(-5)), true},
    {"most negative int64", set("A相电流", Json::Value(Json::Int64{-9223372036854775807 - 1})), true},
    {"largest uint64", set("A相电流", Json::Value(Json::UInt64{18446744073709551615u})), true},
    {"true", set("A相电流", true), true},
    {"false", set("A相电流", false), true},
    {"null", set("A相电流", Json::Value()), true},
    {"empty string", set("更新时间", ""), true},
    {"backslash alone", set("更新时间", "C:\\meter"), true},
    {"quote alone", set("更新时间", "say \"hi\""), true},
    {"quote, backslash, controls", set("更新时间", "a\"b\\c\n\t\x01\x1f\x7f"), true},
    {"Chinese", set("更新时间", "二〇二四年"), true},
    {"outside the basic plane", set("更新时间", "\xf0\x9f\x98\x80"), true},
    {"broken UTF-8", set("更新时间", "\xff\xc3\xe4\xb8\xed\xa0\x80"), true},
    {"NUL inside", set("更新时间", Json::Value(std::string("a\0b", 3))), false},
    {"longer than the stack buffer", set("更新时间", std::string(5000, 'x')), false},
    {"array", set("A相电压", Json::Value(Json::arrayValue)), false},
    {"nested object",
     [](Json::Value& v) {
       v["A相电压"] = Json::Value(Json::objectValue);
       v["A相电压"]["x"] = 1;
     },
     false},
    {"empty object as member", set("A相电压", Json::Value(Json::objectValue)), false},
    {"unknown key first", set("0", 1.0), false},
    {"unknown key in the middle", set("A相电压x", 1.0), false},
    {"unknown key last", set("\xff", 1.0), false},
    {"a key removed", [](Json::Value& v) { v.removeMember("B相电压"); }, true},
    {"every key removed", [](Json::Value& v) { v = Json::Value(Json::objectValue); }, true},
    {"the value a number", [](Json::Value& v) { v = 42.5; }, true},
    {"the value a string", [](Json::Value& v) { v = "text"; }, true},
    {"the value an array", [](Json::Value& v) { v = Json::Value(Json::arrayValue); }, false},
    {"the value null", [](Json::Value& v) { v = Json::Value(); }, true},
};

class ClientEdits : public WriterOnAMeter, public ::testing::WithParamInterface<Edit> {};

TEST_P(ClientEdits, GiveTheLibrarysTextByteForByte) {
  poll(ramp(64, 2301, 37), ramp(8, 0x1234, 0x1111));
  text();
  GetParam().apply(value());
  const auto [written, by_library] = text_and_writer();
  EXPECT_EQ(written, Json::FastWriter().write(meter.snapshot));
  EXPECT_EQ(by_library, !GetParam().fast);
  EXPECT_EQ(meter.snapshot_writer.path(), SnapshotWriter::Path::fast);  // one odd text changes nothing for the next
}

INSTANTIATE_TEST_SUITE_P(Values, ClientEdits, ::testing::ValuesIn(edits));

// Every value each kind of register can produce, and random doubles of every
// magnitude, against the library's number text.
TEST(RealText, IsTheLibrarysForEveryRegisterValue) {
  for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
    const float whole = static_cast<float>(raw);
    for (double number : {static_cast<double>(whole), static_cast<double>(whole / 1000.0f)})
      ASSERT_EQ(our_real(number), library_real(number)) << raw;
  }
}

TEST(RealText, IsTheLibrarysForEnergyCountersAroundEveryEdge) {
  std::vector<std::int64_t> counts = {0, 1, -1, 9, 10, 11, (1 << 24) - 1, 1 << 24, (1 << 24) + 1, -(1 << 24) - 1};
  for (std::int64_t edge : {std::int64_t{-2147483648}, std::int64_t{2147483647}, std::int64_t{0}})
    for (std::int64_t d = -50; d <= 50; ++d)
      if (edge + d >= -2147483648LL && edge + d <= 2147483647LL) counts.push_back(edge + d);
  std::mt19937 random(11);
  for (int i = 0; i < 200000; ++i) counts.push_back(static_cast<std::int32_t>(random()));
  for (std::int64_t count : counts) {
    const double tenths = static_cast<double>(count) / 10;
    ASSERT_EQ(our_real(tenths), library_real(tenths)) << count;
    const double single = static_cast<double>(static_cast<float>(count) / 10.0f);
    ASSERT_EQ(our_real(single), library_real(single)) << count;
  }
}

// Exact binary fractions whose decimal expansion has more than 17 digits and
// ends in 5 at the 18th: ties, which printf rounds to even.
TEST(RealText, IsTheLibrarysForTiesAtTheLastDigit) {
  for (int exponent = -80; exponent <= 0; ++exponent)
    for (std::int64_t odd = 1; odd < 4096; odd += 2) {
      const double number = std::ldexp(static_cast<double>(odd), exponent);
      ASSERT_EQ(our_real(number), library_real(number)) << odd << " * 2^" << exponent;
    }
}

TEST(RealText, IsTheLibrarysForRandomBitPatterns) {
  std::mt19937_64 random(12);
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = random();
    double number;
    std::memcpy(&number, &bits, sizeof number);
    if (!std::isfinite(number)) continue;
    ASSERT_EQ(our_real(number), library_real(number)) << bits;
    // Whole numbers of every magnitude up to 2^63, on both sides of 2^53.
    const double whole = static_cast<double>(static_cast<std::int64_t>(bits) >> (bits % 64));
    ASSERT_EQ(our_real(whole), library_real(whole)) << bits;
  }
}

}  // namespace
