// SPDX-License-Identifier: Apache-2.0
// Values across registers: each type in each of the four byte orders, read
// from the registers a meter sends and written as the registers that carry
// it, and the values a command line may not give.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe/options.h"
#include "probe/value_types.h"

namespace {

struct ValueCase {
  const char* type;
  const char* order;
  std::vector<std::uint16_t> words;  // as the meter sends them, in address order
  const char* text;
};

// 230.5 as float32 is 0x43668000: bytes A=43 B=66 C=80 D=00.
const ValueCase cases[] = {
    {"f32", "ABCD", {0x4366, 0x8000}, "230.5"},
    {"f32", "CDAB", {0x8000, 0x4366}, "230.5"},
    {"f32", "BADC", {0x6643, 0x0080}, "230.5"},
    {"f32", "DCBA", {0x0080, 0x6643}, "230.5"},
    {"s32", "ABCD", {0xFFFF, 0xFFFE}, "-2"},
    {"s32", "CDAB", {0xFFFE, 0xFFFF}, "-2"},
    {"u32", "ABCD", {0x0001, 0x0002}, "65538"},
    {"u32", "CDAB", {0x0002, 0x0001}, "65538"},
    {"u32", "BADC", {0x0100, 0x0200}, "65538"},
    {"u32", "DCBA", {0x0200, 0x0100}, "65538"},
    {"u16", "ABCD", {0x1234}, "4660"},
    {"u16", "BADC", {0x3412}, "4660"},
    {"s16", "ABCD", {0x8000}, "-32768"},
    // -1.25 as float64 is 0xBFF4000000000000.
    {"f64", "ABCD", {0xBFF4, 0x0000, 0x0000, 0x0000}, "-1.25"},
    {"f64", "CDAB", {0x0000, 0x0000, 0x0000, 0xBFF4}, "-1.25"},
    {"f64", "BADC", {0xF4BF, 0x0000, 0x0000, 0x0000}, "-1.25"},
    {"f64", "DCBA", {0x0000, 0x0000, 0x0000, 0xF4BF}, "-1.25"},
    {"u64", "ABCD", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, "18446744073709551615"},
    {"s64", "ABCD", {0x8000, 0x0000, 0x0000, 0x0000}, "-9223372036854775808"},
    {"s64", "CDAB", {0x0001, 0x0000, 0x0000, 0x0000}, "1"},
    // Not numbers: "nan" whatever the sign bit, "inf" with its sign.
    {"f32", "ABCD", {0xFFC0, 0x0000}, "nan"},
    {"f32", "ABCD", {0xFF80, 0x0000}, "-inf"},
    {"f64", "ABCD", {0x7FF0, 0x0000, 0x0000, 0x0000}, "inf"},
};

TEST(ValueTypes, EachTypeInEachOrderFromTheRegisters) {
  for (const ValueCase& c : cases) {
    const ValueType* type = value_type(c.type);
    const WordOrder* order = word_order(c.order);
    ASSERT_TRUE(type != nullptr && order != nullptr) << c.type << " " << c.order;
    ASSERT_EQ(type->words, c.words.size());
    EXPECT_EQ(value_text(value_bits(c.words.data(), *type, *order), *type), c.text) << c.type << " " << c.order;
    // Written, the same registers (a NaN's text is no NaN's bits).
    if (std::string(c.text) != "nan") {
      EXPECT_EQ(value_words("--write", c.text, *type, *order), c.words) << c.type << " " << c.order;
    }
  }
}

TEST(ValueTypes, JsonKeepsIntegersWholeAndNonNumbersNull) {
  const std::uint16_t top[] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  const ValueType& u64 = *value_type("u64");
  EXPECT_EQ(value_json(value_bits(top, u64, word_orders[0]), u64).asUInt64(), 18446744073709551615ULL);
  const std::uint16_t nan[] = {0x7FC0, 0x0000};
  const ValueType& f32 = *value_type("f32");
  EXPECT_TRUE(value_json(value_bits(nan, f32, word_orders[0]), f32).isNull());
}

TEST(ValueTypes, AWriteTakesOnlyAValueOfItsType) {
  const struct {
    const char* type;
    const char* text;
  } refused[] = {
      {"u16", "65536"},
      {"s16", "32768"},
      {"u32", "-1"},
      {"s32", "2147483648"},
      {"f32", "1e39"},
      {"f32", "x"},
      {"f32", " 1"},
      {"f64", "1.5x"},
      {"u64", "-1"},
      {"u64", "18446744073709551616"},
      {"s64", "9223372036854775808"},
      {"f32", ""},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.type) + ":" + r.text);
    EXPECT_THROW(value_words("--write", r.text, *value_type(r.type), word_orders[0]), UsageError);
  }
  Write write;
  EXPECT_FALSE(parse_typed_write("--write", "5505=240", word_orders[0], 0, write));
  ASSERT_TRUE(parse_typed_write("--write", "5506=f32:230.5", word_orders[1], 1, write));
  EXPECT_EQ(write.address, 5505);
  EXPECT_TRUE(write.run);
  EXPECT_EQ(write.values, (std::vector<std::uint16_t>{0x8000, 0x4366}));
  EXPECT_THROW(parse_typed_write("--write", "65535=f32:1", word_orders[0], 0, write), UsageError);
  EXPECT_THROW(parse_typed_write("--write", "5505=q32:1", word_orders[0], 0, write), UsageError);
}

}  // namespace
