// Numbers and writes as the command line spells them.
#pragma once

#include <cstdint>
#include <string>

#include "probe/options.h"

// Decimal, or hexadecimal after 0x, within low..high; UsageError naming the
// option otherwise.
long long parse_number(const std::string& option, const std::string& text, long long low, long long high);

// ADDR=VALUE (run false) or ADDR=V1,V2,... (run true).
Write parse_write(const std::string& option, const std::string& text, bool run);
