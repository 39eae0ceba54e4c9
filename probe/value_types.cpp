// SPDX-License-Identifier: Apache-2.0
#include "probe/value_types.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "probe/numbers.h"
#include "probe/options.h"
#include "probe/views.h"

namespace {

// Turns the 16-bit registers of a typed value into text or JSON, and typed text back into
// registers. In between, the value travels as a uint64_t whose low type.words * 16 bits hold it in
// ABCD order, with zeros above. Reading goes through value_bits, then value_text or value_json;
// writing goes from parse_typed_write through value_words to parsed_bits. Both directions use the
// same reordered step.
std::uint16_t swapped(std::uint16_t word) { return static_cast<std::uint16_t>((word << 8) | (word >> 8)); }

// The words as ABCD... order sends them, from those on the line, and back:
// each swap is its own inverse.
std::vector<std::uint16_t> reordered(const std::uint16_t* words, std::size_t count, const WordOrder& order) {
  std::vector<std::uint16_t> out(words, words + count);
  if (order.swap_bytes)
    for (std::uint16_t& word : out) word = swapped(word);
  // Swapping from the ends inward reverses the whole list: words 1 2 3 4 become 4 3 2 1, not 2 1 4
  // 3. A single word stays as it is.
  if (order.swap_words)
    for (std::size_t i = 0; i < count / 2; ++i) std::swap(out[i], out[count - 1 - i]);
  return out;
}

std::int64_t signed_of(std::uint64_t bits, std::size_t words) {
  const unsigned width = static_cast<unsigned>(words * 16);
  // Sign extension: for s16 0xFFFE, bit 15 is set, the 48 bits above are filled with ones and the
  // result is -2. Four words are left out because a shift by 64 is undefined.
  if (width < 64 && (bits >> (width - 1)) & 1) bits |= ~std::uint64_t{0} << width;
  std::int64_t out = 0;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

double real_of(std::uint64_t bits, std::size_t words) {
  if (words == 4) {
    double out = 0;
    std::memcpy(&out, &bits, sizeof out);
    return out;
  }
  // Any word count but 4 is read as a float32 from the low 32 bits; widening it to double on
  // return is exact.
  const auto narrow_bits = static_cast<std::uint32_t>(bits);
  float out = 0;
  std::memcpy(&out, &narrow_bits, sizeof out);
  return out;
}

std::string names(const char* const* first, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ", ") + std::string(first[i]);
  return text;
}

[[noreturn]] void not_a_value(const std::string& option, const std::string& text, const ValueType& type) {
  throw UsageError(option + ": '" + text + "' is no " + type.name + " value");
}

std::uint64_t parsed_bits(const std::string& option, const std::string& text, const ValueType& type) {
  const unsigned width = static_cast<unsigned>(type.words * 16);
  if (type.kind == ValueKind::real) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // strtod skips leading spaces and stops at the first character it cannot use, so both ends are
    // checked to make the whole text count.
    if (text.empty() || end != text.c_str() + text.size() || std::isspace(static_cast<unsigned char>(text[0])))
      not_a_value(option, text, type);
    if (type.words == 4) {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &value, sizeof bits);
      return bits;
    }
    // A finite number beyond this limit is refused before the narrowing; a typed "inf" or "nan"
    // passes.
    if (std::isfinite(value) && std::fabs(value) > 3.4028234663852886e38) not_a_value(option, text, type);
    const auto narrow = static_cast<float>(value);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &narrow, sizeof bits);
    return bits;
  }
  // 64-bit integers: parse_number's range is that of long long.
  if (type.kind == ValueKind::signed_int) {
    // 16 bits give -32768 to 32767. 64 bits take the limits by name, as the shifted form does not
    // fit a long long.
    const long long high = width == 64 ? LLONG_MAX : (1LL << (width - 1)) - 1;
    const long long low = width == 64 ? LLONG_MIN : -(1LL << (width - 1));
    const long long value = parse_number(option, text, low, high);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // -2 as s16 is 0xFFFFFFFFFFFFFFFE here; the mask leaves 0xFFFE, the same bits value_bits makes
    // from that register.
    return width == 64 ? bits : bits & ((std::uint64_t{1} << width) - 1);
  }
  if (width == 64) {
    // strtoull accepts a minus sign and wraps the result, so "-1" would become the largest u64.
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
      not_a_value(option, text, type);
    char* end = nullptr;
    // strtoull does not reset errno on success, so a stale ERANGE would otherwise look like an
    // overflow.
    errno = 0;
    // Base 0 goes by the prefix: "0x10" is 16 and "010" is 8.
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (end != text.c_str() + text.size() || errno == ERANGE) not_a_value(option, text, type);
    return value;
  }
  return static_cast<std::uint64_t>(parse_number(option, text, 0, (1LL << width) - 1));
}

}  // namespace

// The match is exact, case included. The result points into the constant table, so callers must
// not free it.
const ValueType* value_type(const std::string& name) {
  for (const ValueType& type : value_types)
    if (name == type.name) return &type;
  return nullptr;
}

const WordOrder* word_order(const std::string& name) {
  for (const WordOrder& order : word_orders)
    if (name == order.name) return &order;
  return nullptr;
}

std::string value_type_names() {
  std::vector<const char*> all;
  for (const ValueType& type : value_types) all.push_back(type.name);
  return names(all.data(), all.size());
}

std::string word_order_names() {
  std::vector<const char*> all;
  for (const WordOrder& order : word_orders) all.push_back(order.name);
  return names(all.data(), all.size());
}

std::uint64_t value_bits(const std::uint16_t* words, const ValueType& type, const WordOrder& order) {
  std::uint64_t bits = 0;
  // The first word in ABCD order ends up highest: 0x4366 then 0x8000 gives 0x43668000, which is
  // 230.5 as f32.
  for (std::uint16_t word : reordered(words, type.words, order)) bits = (bits << 16) | word;
  return bits;
}

std::string value_text(std::uint64_t bits, const ValueType& type) {
  char text[64];
  switch (type.kind) {
    case ValueKind::unsigned_int:
      std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bits));
      return text;
    case ValueKind::signed_int:
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(signed_of(bits, type.words)));
      return text;
    case ValueKind::real:
      break;
  }
  const double value = real_of(bits, type.words);
  if (!std::isfinite(value)) return not_finite_text(value);
  // Digits enough to read back as the same float32 or float64.
  std::snprintf(text, sizeof text, "%.*g", type.words == 4 ? 17 : 9, value);
  return text;
}

Json::Value value_json(std::uint64_t bits, const ValueType& type) {
  switch (type.kind) {
    case ValueKind::unsigned_int:
      return Json::Value(Json::UInt64(bits));
    case ValueKind::signed_int:
      return Json::Value(Json::Int64(signed_of(bits, type.words)));
    case ValueKind::real:
      break;
  }
  // A float32 goes into JSON widened but not rounded: 1.234 becomes 1.2339999675750732, where
  // value_text prints 1.23399997.
  const double value = real_of(bits, type.words);
  return std::isfinite(value) ? Json::Value(value) : Json::Value();
}

std::vector<std::uint16_t> value_words(const std::string& option, const std::string& text, const ValueType& type,
                                       const WordOrder& order) {
  const std::uint64_t bits = parsed_bits(option, text, type);
  std::vector<std::uint16_t> sent(type.words);
  // High word first: for two words the shifts are 16, then 0.
  for (std::size_t i = 0; i < type.words; ++i)
    sent[i] = static_cast<std::uint16_t>(bits >> (16 * (type.words - 1 - i)));
  return reordered(sent.data(), sent.size(), order);
}

bool parse_typed_write(const std::string& option, const std::string& text, const WordOrder& order, int base,
                       Write& write) {
  const std::size_t equals = text.find('=');
  // Searching from the equals sign ignores a colon in the address part. In "5505=f32:230.5" they
  // stand at 4 and 8, so the type is the three characters from 5.
  const std::size_t colon = text.find(':', equals == std::string::npos ? 0 : equals);
  // Returns before `write` is touched, so the caller can still parse the text as a plain value.
  if (equals == std::string::npos || colon == std::string::npos) return false;
  const ValueType* type = value_type(text.substr(equals + 1, colon - equals - 1));
  if (type == nullptr)
    throw UsageError(option + ": '" + text.substr(equals + 1, colon - equals - 1) + "' is no type (" +
                     value_type_names() + ")");
  write.text = text;
  write.address = parse_address(option, text.substr(0, equals), base);
  write.values = value_words(option, text.substr(colon + 1), *type, order);
  write.run = write.values.size() > 1;
  // The last register is 65535: an f32 at 65534 just fits (65536), one at 65535 does not (65537).
  if (write.address + static_cast<int>(write.values.size()) > 65536)
    throw UsageError(option + ": " + type->name + " at " + text.substr(0, equals) + " runs past the last register");
  return true;
}
