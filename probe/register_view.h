// SPDX-License-Identifier: Apache-2.0
// Registers as an engineer reads an unfamiliar map: by address, each as hex,
// unsigned and signed, and each with the next as a 32-bit pair in both word
// orders (high word first, as most meters send it, and low word first), as
// unsigned, signed and float32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "probe/value_types.h"

struct RegisterRun {
  int unit = 1;
  bool input = false;  // input registers (function 4), else holding (3)
  int address = 0;
  std::vector<std::uint16_t> words;
  int base = 0;  // --base: registers shown numbered from 1, address 0 as 1
  // --type: values of that type in `order`, each from its registers.
  const ValueType* type = nullptr;
  const WordOrder* order = nullptr;
  // Coils (function 1), or discrete inputs with `input` (2): a word a bit.
  bool bits = false;
};

// "read 2 holding registers at 5505 from unit 1:", a column heading, then a
// line a register; numbered from 1, "read 2 holding registers at register
// 5506 (address 5505) from unit 1:" and a column of register numbers.
std::string register_table(const RegisterRun& block);

// One line of the words by address (by register number with --base 1):
// "5505=232 5506=231", a row of a repeated read.
std::string register_row(const RegisterRun& block);

// Bits: "read 10 coils at 100 from unit 1:", then eight a line after the
// address of the first. JSON: {"unit", "function", "address", "count",
// "bits": [1, 0, ...]}.
// With a type: "read 4 holding registers at 5505 from unit 1 as f32, ABCD:",
// then a line a value: its address, its registers in hex, the value.
// JSON: {"unit", "function", "address", "count", "type", "order", "values":
// [{"address", "hex", "value"}]} ("register" after "address" numbered from 1).

// {"unit": 1, "function": 3, "address": 5505, "count": 2, "registers": [...]},
// each register {"address", "hex", "unsigned", "signed", "hi_lo", "lo_hi"}
// (numbered from 1, "register" after "address": the protocol's address
// stays as it is), a
// pair {"hex", "unsigned", "signed", "float"} (null for the last register,
// and a float that is not finite is null).
Json::Value register_json(const RegisterRun& block);

// The value of --read as given: ADDR or ADDR:COUNT, ADDR numbered from
// `base` (parse_address); `address` the protocol's. Throws UsageError.
// `bits`: coils or discrete inputs, 1 to 2000 of them.
void parse_read(const std::string& option, const std::string& text, int& address, int& count, int base = 0,
                bool bits = false);
