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

// Consecutive registers as one read returned them.
struct RegisterRun {
  int unit = 1;
  bool input = false;  // input registers (function 4), else holding (3)
  int address = 0;
  std::vector<std::uint16_t> words;
};

// "read 2 holding registers at 5505 from unit 1:", a column heading, then a
// line a register.
std::string register_table(const RegisterRun& run);

// {"unit": 1, "function": 3, "address": 5505, "count": 2, "registers": [...]},
// each register {"address", "hex", "unsigned", "signed", "hi_lo", "lo_hi"}, a
// pair {"hex", "unsigned", "signed", "float"} (null for the last register,
// and a float that is not finite is null).
Json::Value register_json(const RegisterRun& run);

// The value of --read as given: ADDR or ADDR:COUNT. Throws UsageError.
void parse_read(const std::string& option, const std::string& text, int& address, int& count);
