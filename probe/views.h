// SPDX-License-Identifier: Apache-2.0
// How a completed round is shown: every measurement with its meaning, or the
// phases at a glance. Both render the driver's snapshot value into text.
#pragma once

#include <cstddef>
#include <string>

#include <json/value.h>

#include "probe/options.h"

// Terminal columns a text takes: the measurement names are Chinese, two
// columns a character.
std::size_t display_width(const std::string& text);
// The longest start of `text` that takes at most `columns`, cut at a
// character boundary.
std::string fitted(const std::string& text, std::size_t columns);

// "nan", "inf" or "-inf" for a value that is not finite, empty for one that
// is: printf's "-nan" (a NaN with its sign bit set) would read as a number.
std::string not_finite_text(double value);

// Shortest text that reads back as the same value; a value that a float holds
// exactly is shortened to float precision (1.2339999675750732 shows as 1.234).
std::string number_text(double value);

// Every member of the snapshot, one a line, in register order: the driver's
// key, the value, and the key's meaning where the probe knows it.
std::string table_view(const Json::Value* snapshot);

// Rows voltage, current, powers and power factor over columns A, B, C and
// total or average; line voltages; then frequency, neutral current, demands
// and energies.
std::string phases_view(const Json::Value* snapshot);

std::string render(View view, const Json::Value* snapshot);

// Said once, not beside every value.
constexpr const char* units_note = "values as the driver gives them: the register map attaches no units";
