// SPDX-License-Identifier: Apache-2.0
#include "probe/register_view.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "modbus/protocol.h"
#include "probe/numbers.h"
#include "probe/options.h"
#include "probe/views.h"

namespace {

// Turns a run of registers or bits into text for people and into JSON. register_table and
// register_json choose a layout by the same order of tests: bits first, then a given type, else
// the plain view that shows each register alone and paired with its neighbour. The typed layouts
// need `order` set as well as `type`, and a type of at least one word, or their loops would not
// advance. parse_read stands apart: it turns an option's text into the address and count of a
// read.
struct Pair {
  std::uint32_t raw;
  std::int32_t as_signed;
  float as_float;
};

// `first` becomes the upper half: 0x3F80 and 0x0000 give raw 0x3F800000, which is 1065353216
// unsigned and 1.0 as a float. Callers swap the arguments to get the other word order.
Pair pair(std::uint16_t first, std::uint16_t second) {
  Pair p{};
  p.raw = (static_cast<std::uint32_t>(first) << 16) | second;
  std::memcpy(&p.as_signed, &p.raw, sizeof p.raw);
  // Copied bit for bit: a cast would convert the number, and reading `raw` through a float pointer
  // would break the aliasing rules.
  std::memcpy(&p.as_float, &p.raw, sizeof p.raw);
  return p;
}

// The attribute has the compiler check the arguments against the format. Text past 127 characters
// is cut off, so this is for short cells and lines.
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// The widths and the spaces between them add up to 48 (10 + 10 + 11 + 14 + 3), the column
// register_table's heading reserves for the first pair; change both together.
std::string pair_cells(const Pair& p) {
  const double value = p.as_float;
  const std::string special = not_finite_text(value);
  if (!special.empty()) return printed("0x%08X %10u %11d %14s", p.raw, p.raw, p.as_signed, special.c_str());
  return printed("0x%08X %10u %11d %14.7g", p.raw, p.raw, p.as_signed, value);
}

Json::Value pair_json(const Pair& p) {
  Json::Value out(Json::objectValue);
  out["hex"] = printed("0x%08X", p.raw);
  out["unsigned"] = Json::UInt(p.raw);
  out["signed"] = Json::Int(p.as_signed);
  // JSON has no NaN or infinity, so such a float becomes null; the hex still shows its bits.
  out["float"] = std::isfinite(p.as_float) ? Json::Value(static_cast<double>(p.as_float)) : Json::Value();
  return out;
}

// Takes the same 16 bits as two's complement: 0xFFFE gives -2.
std::int16_t signed16(std::uint16_t word) {
  std::int16_t out = 0;
  std::memcpy(&out, &word, sizeof out);
  return out;
}

}  // namespace

namespace {

// Adds `base` to the protocol address for display: with base 1, address 5505 is shown as 5506.
std::string number_of(const RegisterRun& block, std::size_t i) {
  return std::to_string(block.address + block.base + static_cast<int>(i));
}

// The words stay in the order received, whatever `order` says; that is handed only to value_bits.
std::string words_hex(const RegisterRun& block, std::size_t i) {
  std::string hex = "0x";
  for (std::size_t w = 0; w < block.type->words; ++w) hex += printed("%04X", block.words[i + w]);
  return hex;
}

std::string typed_value(const RegisterRun& block, std::size_t i) {
  return value_text(value_bits(&block.words[i], *block.type, *block.order), *block.type);
}

std::string typed_table(const RegisterRun& block) {
  const std::size_t n = block.words.size();
  std::string text = "read " + std::to_string(n) + (block.input ? " input" : " holding") +
                     (n == 1 ? " register" : " registers") + " at " + number_of(block, 0) +
                     (block.base == 0 ? "" : " (numbered from 1)") + " from unit " + std::to_string(block.unit) +
                     " as " + block.type->name + ", " + block.order->name + ":\n";
  // "0x" and four digits a word: 10 columns for a two-word type.
  const int hex_width = static_cast<int>(2 + 4 * block.type->words);
  text += printed("%8s %*s %s\n", block.base == 0 ? "address" : "register", hex_width, "registers", "value");
  // Stops before a value that would run past the end: five registers of a two-word type give
  // values at offsets 0 and 2, and the fifth register is counted in the heading but gets no line.
  for (std::size_t i = 0; i + block.type->words <= n; i += block.type->words)
    text += printed("%8s %*s %s\n", number_of(block, i).c_str(), hex_width, words_hex(block, i).c_str(),
                    typed_value(block, i).c_str());
  return text;
}

Json::Value typed_json(const RegisterRun& block) {
  Json::Value out(Json::objectValue);
  out["unit"] = block.unit;
  out["function"] = block.input ? modbus::fc_read_input_registers : modbus::fc_read_holding_registers;
  out["address"] = block.address;
  out["count"] = static_cast<int>(block.words.size());
  out["type"] = block.type->name;
  out["order"] = block.order->name;
  Json::Value values(Json::arrayValue);
  for (std::size_t i = 0; i + block.type->words <= block.words.size(); i += block.type->words) {
    Json::Value v(Json::objectValue);
    v["address"] = block.address + static_cast<int>(i);
    // `address` stays the protocol address whatever the numbering; `register` is added only when
    // the numbering does not start at 0.
    if (block.base != 0) v["register"] = block.address + block.base + static_cast<int>(i);
    v["hex"] = words_hex(block, i);
    v["value"] = value_json(value_bits(&block.words[i], *block.type, *block.order), *block.type);
    values.append(v);
  }
  out["values"] = values;
  return out;
}

std::string bits_table(const RegisterRun& block) {
  const std::size_t n = block.words.size();
  std::string text = "read " + std::to_string(n) + (block.input ? " discrete input" : " coil") + (n == 1 ? "" : "s") +
                     " at " + number_of(block, 0) + (block.base == 0 ? "" : " (numbered from 1)") + " from unit " +
                     std::to_string(block.unit) + ":\n";
  text += printed("%8s  %s\n", block.base == 0 ? "address" : "number", "the bits from there, eight a line");
  // Ten bits from address 100, with base 0, make a line numbered 100 with eight bits and one
  // numbered 108 with two; the `b < n` test ends the short line.
  for (std::size_t i = 0; i < n; i += 8) {
    std::string line = printed("%8s ", number_of(block, i).c_str());
    for (std::size_t b = i; b < n && b < i + 8; ++b) line += block.words[b] != 0 ? " 1" : " 0";
    text += line + '\n';
  }
  return text;
}

Json::Value bits_json(const RegisterRun& block) {
  Json::Value out(Json::objectValue);
  out["unit"] = block.unit;
  out["function"] = block.input ? modbus::fc_read_discrete_inputs : modbus::fc_read_coils;
  out["address"] = block.address;
  out["count"] = static_cast<int>(block.words.size());
  Json::Value bits(Json::arrayValue);
  for (std::uint16_t bit : block.words) bits.append(bit != 0 ? 1 : 0);
  out["bits"] = bits;
  return out;
}

}  // namespace

std::string register_table(const RegisterRun& block) {
  if (block.bits) return bits_table(block);
  if (block.type != nullptr) return typed_table(block);
  const std::size_t n = block.words.size();
  std::string text = "read " + std::to_string(n) + (block.input ? " input" : " holding") +
                     (n == 1 ? " register" : " registers") + " at " +
                     (block.base == 0 ? std::to_string(block.address)
                                      : "register " + std::to_string(block.address + block.base) + " (address " +
                                            std::to_string(block.address) + ")") +
                     " from unit " + std::to_string(block.unit) + ":\n";
  text += printed("%8s %6s %8s %7s  %-48s %s\n", block.base == 0 ? "address" : "register", "hex", "unsigned", "signed",
                  "32-bit with the next, high word first", "low word first");
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t w = block.words[i];
    // The sum is cast because %zu needs a std::size_t, and a variadic call does not convert an
    // argument to suit its format.
    std::string line =
        printed("%8zu 0x%04X %8u %7d", static_cast<std::size_t>(block.address + block.base) + i, w, w, signed16(w));
    // The last register has no neighbour, so its line ends after the signed column; words[i + 1]
    // would lie past the end.
    if (i + 1 < n) {
      const std::uint16_t next = block.words[i + 1];
      line += "  " + pair_cells(pair(w, next)) + "  " + pair_cells(pair(next, w));
    }
    text += line + '\n';
  }
  return text;
}

// One line of number=value items, such as "5505=12 5506=7"; an empty run gives an empty string.
// There is no case for bits here, so untyped ones print as plain numbers.
std::string register_row(const RegisterRun& block) {
  std::string row;
  if (block.type != nullptr) {
    for (std::size_t i = 0; i + block.type->words <= block.words.size(); i += block.type->words)
      row += (i == 0 ? "" : " ") + number_of(block, i) + "=" + typed_value(block, i);
    return row;
  }
  for (std::size_t i = 0; i < block.words.size(); ++i)
    row += (i == 0 ? "" : " ") + std::to_string(block.address + block.base + static_cast<int>(i)) + "=" +
           std::to_string(block.words[i]);
  return row;
}

Json::Value register_json(const RegisterRun& block) {
  if (block.bits) return bits_json(block);
  if (block.type != nullptr) return typed_json(block);
  Json::Value out(Json::objectValue);
  out["unit"] = block.unit;
  out["function"] = block.input ? modbus::fc_read_input_registers : modbus::fc_read_holding_registers;
  out["address"] = block.address;
  out["count"] = static_cast<int>(block.words.size());
  Json::Value registers(Json::arrayValue);
  for (std::size_t i = 0; i < block.words.size(); ++i) {
    const std::uint16_t w = block.words[i];
    Json::Value r(Json::objectValue);
    r["address"] = block.address + static_cast<int>(i);
    if (block.base != 0) r["register"] = block.address + block.base + static_cast<int>(i);
    r["hex"] = printed("0x%04X", w);
    r["unsigned"] = w;
    r["signed"] = signed16(w);
    // The last register keeps both pair keys, set to null, so that every object has the same
    // shape.
    const bool last = i + 1 == block.words.size();
    r["hi_lo"] = last ? Json::Value() : pair_json(pair(w, block.words[i + 1]));
    r["lo_hi"] = last ? Json::Value() : pair_json(pair(block.words[i + 1], w));
    registers.append(r);
  }
  out["registers"] = registers;
  return out;
}

// One Modbus read: 1 to 125 registers, not past 65535.
void parse_read(const std::string& option, const std::string& text, int& address, int& count, int base, bool bits) {
  // Without a colon, npos makes substr take the whole text as the address, and the count stays 1.
  const std::size_t colon = text.find(':');
  address = parse_address(option, text.substr(0, colon), base);
  count = 1;
  if (colon == std::string::npos) return;
  // Held as a long long until it is known to be within the limit, so that narrowing it to int
  // cannot change it.
  const long long asked = parse_number(option, text.substr(colon + 1), 0, 1LL << 32);
  const long long most = bits ? 2000 : 125;
  if (asked < 1 || asked > most)
    throw UsageError(option + ": " + std::to_string(asked) + (bits ? " bits" : " registers") +
                     ": one Modbus read takes 1 to " + std::to_string(most) + " (read more with several runs)");
  count = static_cast<int>(asked);
  // Addresses count from 0, so 65535 with a count of 1 comes to exactly 65536 and passes, while a
  // count of 2 is refused. The message adds `base` to give the number as the user wrote it.
  if (address + count > 65536)
    throw UsageError(option + ": " + std::to_string(count) + (bits ? " bits" : " registers") + " from " +
                     std::to_string(address + base) + " run past the last " +
                     (base == 0 ? "address, 65535" : "register, 65536 (--base 1)"));
}
