// SPDX-License-Identifier: Apache-2.0
#include "probe/register_view.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "modbus/protocol.h"
#include "probe/numbers.h"
#include "probe/options.h"

namespace {

struct Pair {
  std::uint32_t raw;
  std::int32_t as_signed;
  float as_float;
};

Pair pair(std::uint16_t first, std::uint16_t second) {
  Pair p{};
  p.raw = (static_cast<std::uint32_t>(first) << 16) | second;
  std::memcpy(&p.as_signed, &p.raw, sizeof p.raw);
  std::memcpy(&p.as_float, &p.raw, sizeof p.raw);
  return p;
}

std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

std::string pair_cells(const Pair& p) {
  return printed("0x%08X %10u %11d %14.7g", p.raw, p.raw, p.as_signed, static_cast<double>(p.as_float));
}

Json::Value pair_json(const Pair& p) {
  Json::Value out(Json::objectValue);
  out["hex"] = printed("0x%08X", p.raw);
  out["unsigned"] = Json::UInt(p.raw);
  out["signed"] = Json::Int(p.as_signed);
  out["float"] = std::isfinite(p.as_float) ? Json::Value(static_cast<double>(p.as_float)) : Json::Value();
  return out;
}

std::int16_t signed16(std::uint16_t word) {
  std::int16_t out = 0;
  std::memcpy(&out, &word, sizeof out);
  return out;
}

}  // namespace

std::string register_table(const RegisterRun& run) {
  const std::size_t n = run.words.size();
  std::string text = "read " + std::to_string(n) + (run.input ? " input" : " holding") +
                     (n == 1 ? " register" : " registers") + " at " + std::to_string(run.address) + " from unit " +
                     std::to_string(run.unit) + ":\n";
  text += printed("%7s %6s %8s %7s  %-48s %s\n", "address", "hex", "unsigned", "signed",
                  "32-bit with the next, high word first", "low word first");
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t w = run.words[i];
    std::string line = printed("%7zu 0x%04X %8u %7d", static_cast<std::size_t>(run.address) + i, w, w, signed16(w));
    if (i + 1 < n) {
      const std::uint16_t next = run.words[i + 1];
      line += "  " + pair_cells(pair(w, next)) + "  " + pair_cells(pair(next, w));
    }
    text += line + '\n';
  }
  return text;
}

Json::Value register_json(const RegisterRun& run) {
  Json::Value out(Json::objectValue);
  out["unit"] = run.unit;
  out["function"] = run.input ? modbus::fc_read_input_registers : modbus::fc_read_holding_registers;
  out["address"] = run.address;
  out["count"] = static_cast<int>(run.words.size());
  Json::Value registers(Json::arrayValue);
  for (std::size_t i = 0; i < run.words.size(); ++i) {
    const std::uint16_t w = run.words[i];
    Json::Value r(Json::objectValue);
    r["address"] = run.address + static_cast<int>(i);
    r["hex"] = printed("0x%04X", w);
    r["unsigned"] = w;
    r["signed"] = signed16(w);
    const bool last = i + 1 == run.words.size();
    r["hi_lo"] = last ? Json::Value() : pair_json(pair(w, run.words[i + 1]));
    r["lo_hi"] = last ? Json::Value() : pair_json(pair(run.words[i + 1], w));
    registers.append(r);
  }
  out["registers"] = registers;
  return out;
}

// One Modbus read: 1 to max_read_registers, not past 65535.
void parse_read(const std::string& option, const std::string& text, int& address, int& count) {
  const std::size_t colon = text.find(':');
  address = static_cast<int>(parse_number(option, text.substr(0, colon), 0, 65535));
  count = 1;
  if (colon == std::string::npos) return;
  const long long asked = parse_number(option, text.substr(colon + 1), 0, 1LL << 32);
  if (asked < 1 || asked > modbus::max_read_registers)
    throw UsageError(option + ": " + std::to_string(asked) + " registers: one Modbus read takes 1 to " +
                     std::to_string(modbus::max_read_registers) + " (read more with several runs)");
  count = static_cast<int>(asked);
  if (address + count > 65536)
    throw UsageError(option + ": " + std::to_string(count) + " registers from " + std::to_string(address) +
                     " run past the last address, 65535");
}
