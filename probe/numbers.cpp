// SPDX-License-Identifier: Apache-2.0
#include "probe/numbers.h"

#include <charconv>
#include <climits>

namespace {

// Reads numbers, unit lists and register writes from the command line's text, and throws a
// UsageError naming the option for text it cannot take. parse_number does the conversion and the
// range check for all of them; the others cut their text at commas, a dash or the equals sign and
// hand it the pieces. Addresses come out counted from 0 whatever base they were typed in.
[[noreturn]] void not_a_number(const std::string& option, const std::string& text) {
  throw UsageError(option + ": not a number: '" + text + "'");
}

[[noreturn]] void out_of_range(const std::string& option, const std::string& text, long long low, long long high) {
  throw UsageError(option + ": " + text + " is out of range " + std::to_string(low) + ".." + std::to_string(high));
}

// Register values may be given signed; they go out as their 16-bit pattern.
std::uint16_t parse_register_value(const std::string& option, const std::string& text) {
  // -1 becomes 65535 and -32768 becomes 32768, so a negative value and its unsigned twin write the
  // same register content.
  return static_cast<std::uint16_t>(parse_number(option, text, -32768, 65535) & 0xFFFF);
}

// Items between commas, empty ones included: "1,,2" and "1," have an empty one.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // Without a further comma the length is npos - start, which is more than what remains, so
    // substr takes the rest. After a final comma start equals the size, and substr then gives the
    // empty item.
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

}  // namespace

// Digits only, after an optional minus and 0x: no blanks and no plus sign, which
// strtol would let through (" 1", "+1"); a leading zero does not mean octal.
long long parse_number(const std::string& option, const std::string& text, long long low, long long high) {
  const bool negative = !text.empty() && text[0] == '-';
  std::size_t at = negative ? 1 : 0;
  // At least one character must follow the prefix. A bare "0x" is read as decimal, stops at the x
  // and is refused below.
  const bool hex = text.size() > at + 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X');
  if (hex) at += 2;
  const char* const first = text.data() + at;
  const char* const last = text.data() + text.size();
  // from_chars takes no sign for an unsigned type, so a second minus as in "--5" is refused.
  unsigned long long magnitude = 0;
  const auto [end, error] = std::from_chars(first, last, magnitude, hex ? 16 : 10);
  // Tested before the overflow: on a number too large, from_chars still moves past all its digits,
  // so a long row of digits with a letter at the end is no number, while the digits alone are out
  // of range.
  if (first == last || error == std::errc::invalid_argument || end != last) not_a_number(option, text);
  // The negative side reaches one further: 9223372036854775808 is accepted only after a minus, and
  // is mapped to LLONG_MIN directly because it has no positive long long to negate.
  const unsigned long long largest = negative ? 1ULL + LLONG_MAX : LLONG_MAX;
  if (error == std::errc::result_out_of_range || magnitude > largest) out_of_range(option, text, low, high);
  const long long value = negative ? (magnitude == largest ? LLONG_MIN : -static_cast<long long>(magnitude))
                                   : static_cast<long long>(magnitude);
  if (value < low || value > high) out_of_range(option, text, low, high);
  return value;
}

// Units keep the order they were typed in: "7,1-3" gives 7, 1, 2, 3. A unit is also the index into
// `listed`, so low must not be negative.
std::vector<int> parse_unit_list(const std::string& option, const std::string& text, int low, int high) {
  std::vector<int> units;
  std::vector<bool> listed(static_cast<std::size_t>(high) + 1, false);
  for (const std::string& item : split_commas(text)) {
    if (item.empty()) throw UsageError(option + ": an empty item in '" + text + "'");
    // The first dash splits the item. "-5", "1-" and "1-2-3" all leave a piece that is no number.
    const std::size_t dash = item.find('-');
    const int first = static_cast<int>(parse_number(option, item.substr(0, dash), low, high));
    const int last =
        dash == std::string::npos ? first : static_cast<int>(parse_number(option, item.substr(dash + 1), low, high));
    if (last < first) throw UsageError(option + ": the range " + item + " runs backwards");
    for (int unit = first; unit <= last; ++unit) {
      if (listed[static_cast<std::size_t>(unit)])
        throw UsageError(option + ": " + std::to_string(unit) + " is listed twice");
      listed[static_cast<std::size_t>(unit)] = true;
      units.push_back(unit);
    }
  }
  return units;
}

int parse_address(const std::string& option, const std::string& text, int base) {
  // With base 1 the accepted range is 1..65536, and "65536" becomes address 65535; "0" is refused.
  return static_cast<int>(parse_number(option, text, base, 65535 + base)) - base;
}

// The text is cut at the first equals sign: "101=5" with base 1 gives address 100 and the value 5.
// The number of values is checked after all are read, so a malformed value is reported before a
// surplus one.
Write parse_write(const std::string& option, const std::string& text, bool run, int base) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) throw UsageError(option + ": expected ADDR=" + (run ? "V1,V2,..." : "VALUE"));
  Write write;
  write.run = run;
  write.text = text;
  write.address = parse_address(option, text.substr(0, equals), base);
  const std::string values = text.substr(equals + 1);
  if (values.empty()) throw UsageError(option + ": no value in '" + text + "'");
  for (const std::string& item : split_commas(values)) {
    if (item.empty()) throw UsageError(option + ": an empty value in '" + text + "'");
    write.values.push_back(parse_register_value(option, item));
  }
  if (!run && write.values.size() != 1) throw UsageError(option + ": one value only; use --write-run for several");
  // The driver takes any count; the link refuses what Modbus cannot carry.
  if (write.values.size() > 1000) throw UsageError(option + ": too many values");
  return write;
}
