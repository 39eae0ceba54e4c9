// SPDX-License-Identifier: Apache-2.0
#include "probe/screen_lines.h"

#include "probe/views.h"

namespace {

constexpr const char* indent = "  ";
// Must stay the length of `indent`: it is what later rows give up of their width.
constexpr std::size_t indent_width = 2;

bool digits_at(const std::string& text, std::size_t at, std::size_t count) {
  for (std::size_t i = at; i < at + count; ++i)
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  return true;
}

// local_time.h's form: YYYY-MM-DDTHH:MM:SS.mmm+HH:MM then a blank.
bool starts_with_iso_time(const std::string& line) {
  // 29 bytes of time and the blank after them, so the fixed indexes below, 29 the highest, stay
  // inside the line.
  if (line.size() < 30) return false;
  const bool sign = line[23] == '+' || line[23] == '-';
  return digits_at(line, 0, 4) && line[4] == '-' && digits_at(line, 5, 2) && line[7] == '-' && digits_at(line, 8, 2) &&
         line[10] == 'T' && digits_at(line, 11, 2) && line[13] == ':' && digits_at(line, 14, 2) && line[16] == ':' &&
         digits_at(line, 17, 2) && line[19] == '.' && digits_at(line, 20, 3) && sign && digits_at(line, 24, 2) &&
         line[26] == ':' && digits_at(line, 27, 2) && line[29] == ' ';
}

// The bytes of `text` from `from` that fit `room` columns, ending at a blank
// where one is (the blank not kept); at least one character.
std::size_t row_end(const std::string& text, std::size_t from, std::size_t room) {
  const std::string fits = fitted(text.substr(from), room);
  // When not even one character fits, two columns are allowed instead, so that the row still takes
  // something and screen_lines() moves on.
  const std::size_t taken = fits.empty() ? fitted(text.substr(from), 2).size() : fits.size();
  if (from + taken >= text.size()) return text.size();
  if (text[from + taken] == ' ') return from + taken;
  // The cut fell inside a word, so the row goes back to its last blank: "round failed" in 8
  // columns fits "round fa" and ends after "round". A blank at index 0 does not count, as the row
  // would be empty and the caller's loop would never advance.
  const std::size_t blank = fits.rfind(' ');
  return blank == std::string::npos || blank == 0 ? from + taken : from + blank;
}

}  // namespace

std::string short_time(const std::string& line) {
  // Bytes 11 to 22 are HH:MM:SS.mmm; the rest is taken from 29, the blank, which keeps the time
  // apart from the text.
  return starts_with_iso_time(line) ? line.substr(11, 12) + line.substr(29) : line;
}

std::vector<std::string> screen_lines(const std::string& line, std::size_t columns) {
  const std::string text = short_time(line);
  std::vector<std::string> rows;
  // Too narrow to indent: rows as wide as the screen.
  const bool indented = columns > indent_width * 4;
  std::size_t at = 0;
  // The body runs before the test, so an empty line still gives one empty row.
  do {
    const bool first = rows.empty();
    const std::size_t room = first || !indented ? columns : columns - indent_width;
    const std::size_t end = row_end(text, at, room == 0 ? 1 : room);
    rows.push_back((first || !indented ? std::string() : indent) + text.substr(at, end - at));
    at = end;
    while (at < text.size() && text[at] == ' ') ++at;
  } while (at < text.size());
  return rows;
}
