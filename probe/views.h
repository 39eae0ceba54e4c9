// How rounds are shown: the measurement table, and the numbers in it.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include <json/value.h>

// Terminal columns a text takes: the measurement names are Chinese, two
// columns a character.
std::size_t display_width(const std::string& text);

// Shortest text that reads back as the same value; a value that a float holds
// exactly is shortened to float precision (1.2339999675750732 shows as 1.234).
std::string number_text(double value);

// Every member of the snapshot, one a line, in register order.
void print_table(std::ostream& out, const Json::Value* snapshot);
