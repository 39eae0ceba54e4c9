#include "probe/numbers.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

long long parse_number(const std::string& option, const std::string& text, long long low, long long high) {
  errno = 0;
  char* end = nullptr;
  // A leading zero does not mean octal.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const long long value = std::strtoll(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  if (text.empty() || end == nullptr || *end != '\0' || errno == ERANGE)
    throw UsageError(option + ": not a number: '" + text + "'");
  if (value < low || value > high)
    throw UsageError(option + ": " + text + " is out of range " + std::to_string(low) + ".." + std::to_string(high));
  return value;
}

namespace {

// Register values may be given signed; they go out as their 16-bit pattern.
std::uint16_t parse_register_value(const std::string& option, const std::string& text) {
  return static_cast<std::uint16_t>(parse_number(option, text, -32768, 65535) & 0xFFFF);
}

}  // namespace

Write parse_write(const std::string& option, const std::string& text, bool run) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) throw UsageError(option + ": expected ADDR=" + (run ? "V1,V2,..." : "VALUE"));
  Write write;
  write.run = run;
  write.text = text;
  write.address = static_cast<int>(parse_number(option, text.substr(0, equals), 0, 65535));
  std::stringstream values(text.substr(equals + 1));
  std::string item;
  while (std::getline(values, item, ',')) write.values.push_back(parse_register_value(option, item));
  if (write.values.empty()) throw UsageError(option + ": no value in '" + text + "'");
  if (!run && write.values.size() != 1) throw UsageError(option + ": one value only; use --write-run for several");
  // The driver takes any count; the link refuses what Modbus cannot carry.
  if (write.values.size() > 1000) throw UsageError(option + ": too many values");
  return write;
}
