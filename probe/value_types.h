// SPDX-License-Identifier: Apache-2.0
// Values that span registers, as meters' manuals give them: a type (16-, 32-
// or 64-bit integers, float32, float64) and the order of the bytes across
// the registers, named by where the bytes of a 32-bit value ABCD go: ABCD
// (high word first, each word high byte first, as Modbus sends a register),
// CDAB (words swapped), BADC (bytes swapped in each word), DCBA (both). A
// 64-bit value takes the same swaps over its four words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

enum class ValueKind { unsigned_int, signed_int, real };

struct ValueType {
  const char* name;  // as --type takes it: "u16", "f32"
  ValueKind kind;
  std::size_t words;
};

inline constexpr ValueType value_types[] = {
    {"u16", ValueKind::unsigned_int, 1}, {"s16", ValueKind::signed_int, 1}, {"u32", ValueKind::unsigned_int, 2},
    {"s32", ValueKind::signed_int, 2},   {"f32", ValueKind::real, 2},       {"u64", ValueKind::unsigned_int, 4},
    {"s64", ValueKind::signed_int, 4},   {"f64", ValueKind::real, 4},
};

struct WordOrder {
  const char* name;  // "ABCD"
  bool swap_words;
  bool swap_bytes;
};

inline constexpr WordOrder word_orders[] = {
    {"ABCD", false, false},
    {"CDAB", true, false},
    {"BADC", false, true},
    {"DCBA", true, true},
};

// By name; null for a name neither table has.
const ValueType* value_type(const std::string& name);
const WordOrder* word_order(const std::string& name);
// "u16, s16, ..." and "ABCD, CDAB, ...", for messages and --help.
std::string value_type_names();
std::string word_order_names();

// The value `type` makes of its words from `words` (at least type.words) in
// `order`: its bits, as ABCD... would send them.
std::uint64_t value_bits(const std::uint16_t* words, const ValueType& type, const WordOrder& order);
// As text ("nan" and "inf" for floats that are not finite) and as JSON (null
// for them; 64-bit integers as JSON integers).
std::string value_text(std::uint64_t bits, const ValueType& type);
Json::Value value_json(std::uint64_t bits, const ValueType& type);

struct Write;

// --write's ADDR=TYPE:VALUE ("5505=f32:230.5"): the registers that carry the
// value in `order`, through code 210 (function 16) when they are more than
// one. False when the value names no type (a plain ADDR=VALUE); throws
// UsageError naming `option` when it is no such value.
bool parse_typed_write(const std::string& option, const std::string& text, const WordOrder& order, int base,
                       Write& write);

// The registers that carry `text` as `type` in `order`, in address order.
// Throws UsageError naming `option` when the text is no such value.
std::vector<std::uint16_t> value_words(const std::string& option, const std::string& text, const ValueType& type,
                                       const WordOrder& order);
