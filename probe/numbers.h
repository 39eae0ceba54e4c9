// SPDX-License-Identifier: Apache-2.0
// Numbers and writes as the command line spells them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "probe/options.h"

// Decimal, or hexadecimal after 0x, within low..high; UsageError naming the
// option otherwise.
long long parse_number(const std::string& option, const std::string& text, long long low, long long high);

// Unit ids: "1,2,5", "1-5", "1,3-5"; each within low..high, none twice.
std::vector<int> parse_unit_list(const std::string& option, const std::string& text, int low, int high);

// ADDR=VALUE (run false) or ADDR=V1,V2,... (run true), ADDR numbered from
// `base` (0: the protocol's addresses; 1: the register at address 0 is 1).
Write parse_write(const std::string& option, const std::string& text, bool run, int base = 0);

// A register number as the user gives it, numbered from `base`, as the
// protocol's address 0..65535.
int parse_address(const std::string& option, const std::string& text, int base);
