// SPDX-License-Identifier: Apache-2.0
#include "probe/views.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "probe/snapshot_keys.h"

namespace {

// Lays out a JSON snapshot as lines of aligned text, either one member a line or phases in
// columns. render picks table_view or phases_view; both fetch values as text through value_text,
// with the decimals known for the key, and pad them with pad_right and pad_left. Padding counts
// terminal columns through display_width, not bytes, so Chinese text lines up too.
std::string pad_right(const std::string& text, std::size_t width) {
  const std::size_t used = display_width(text);
  // A text that fills the width or exceeds it is kept whole and still gets one space, so
  // neighbours never touch, though the rest of the line moves right.
  return text + std::string(used < width ? width - used : 1, ' ');
}

std::string pad_left(const std::string& text, std::size_t width) {
  const std::size_t used = display_width(text);
  return std::string(used < width ? width - used : 1, ' ') + text;
}

// A number with as many decimals as its divisor gives it (2.070 kW, not
// 2.07), so that a column's points line up; a member the probe does not know
// in the shortest text that reads back the same.
std::string value_text(const Json::Value& value, int decimals) {
  if (value.isNumeric() && decimals >= 0) {
    // Room for the 309 digits before the point that the largest double takes in fixed notation.
    char text[400];
    std::snprintf(text, sizeof text, "%.*f", decimals, value.asDouble());
    return text;
  }
  if (value.isNumeric()) return number_text(value.asDouble());
  if (value.isString()) return value.asString();
  return value.toStyledString().substr(0, 40);
}

std::string member_value(const Json::Value& snapshot, const std::string& key) {
  return value_text(snapshot[key], decimals_of(known_key(key)));
}

// "-" for a member the snapshot lacks: a driver may leave one out.
std::string member_text(const Json::Value& snapshot, const char* id) {
  const SnapshotKey* known = known_id(id);
  // An id without a known key also shows as "-"; the null test must come before known->key is
  // read.
  if (known == nullptr || !snapshot.isMember(known->key)) return "-";
  return value_text(snapshot[known->key], decimals_of(known));
}

// Phases in columns: A, B, C and the three together.
struct PhaseRow {
  const char* label;
  // In the order of the headings phases_view prints above the row: three phases or line pairs,
  // then the total or average.
  const char* ids[4];
};

constexpr PhaseRow phase_rows[] = {
    {"voltage", {"phase_a_voltage", "phase_b_voltage", "phase_c_voltage", "average_phase_voltage"}},
    {"current", {"phase_a_current", "phase_b_current", "phase_c_current", "average_phase_current"}},
    {"active power", {"phase_a_active_power", "phase_b_active_power", "phase_c_active_power", "total_active_power"}},
    {"reactive power",
     {"phase_a_reactive_power", "phase_b_reactive_power", "phase_c_reactive_power", "total_reactive_power"}},
    {"apparent power",
     {"phase_a_apparent_power", "phase_b_apparent_power", "phase_c_apparent_power", "total_apparent_power"}},
    {"power factor", {"phase_a_power_factor", "phase_b_power_factor", "phase_c_power_factor", "total_power_factor"}},
};

constexpr PhaseRow line_voltage_row = {
    "line voltage", {"line_ab_voltage", "line_bc_voltage", "line_ca_voltage", "average_line_voltage"}};

// The rest two to a line.
struct Item {
  const char* label;
  const char* id;
};

// Each inner pair becomes one output line of phases_view, so both places must be filled.
constexpr Item other_items[][2] = {
    {{"frequency", "frequency"}, {"neutral current", "neutral_current"}},
    {{"demand, present", "active_power_demand_present"}, {"demand, predicted", "active_power_demand_predicted"}},
    {{"active energy, forward", "forward_active_energy"}, {"active energy, reverse", "reverse_active_energy"}},
    {{"reactive energy, forward", "forward_reactive_energy"}, {"reactive energy, reverse", "reverse_reactive_energy"}},
};

constexpr std::size_t label_width = 18;
// Cells of up to 10 columns line up, as pad_left needs one for the space.
constexpr std::size_t column_width = 11;

// Builds a heading with the same indent and widths as phase_line; change both together or headings
// drift from their values.
std::string columns(const char* label, const char* const (&cells)[4]) {
  std::string line = "  " + pad_right(label, label_width);
  for (const char* cell : cells) line += pad_left(cell, column_width);
  return line + '\n';
}

std::string phase_line(const Json::Value& snapshot, const PhaseRow& row) {
  std::string line = "  " + pad_right(row.label, label_width);
  for (const char* id : row.ids) line += pad_left(member_text(snapshot, id), column_width);
  return line + '\n';
}

// Bytes of the UTF-8 character that starts at `at`, and the columns it takes:
// three- and four-byte characters (the Chinese names) take two.
std::size_t columns_at(const std::string& text, std::size_t at, std::size_t& bytes) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  // The lead byte tells the length: 0xE4 starts a three-byte character. The result is at least 1,
  // which keeps the callers' loops moving forward.
  bytes = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return bytes >= 3 ? 2 : 1;
}

}  // namespace

std::size_t display_width(const std::string& text) {
  std::size_t width = 0;
  for (std::size_t i = 0, bytes = 0; i < text.size(); i += bytes) width += columns_at(text, i, bytes);
  return width;
}

std::string fitted(const std::string& text, std::size_t columns) {
  std::size_t width = 0;
  for (std::size_t i = 0, bytes = 0; i < text.size(); i += bytes) {
    width += columns_at(text, i, bytes);
    // The cut falls before the character that went over: two Chinese characters in 3 columns reach
    // width 2, then 4, so only the first is kept.
    if (width > columns) return text.substr(0, i);
  }
  return text;
}

std::string number_text(double value) {
  char text[400];
  const float narrow = static_cast<float>(value);
  // 0.5 survives the trip through float and is written from it; 0.1 does not, so its shortest
  // double form is used. Fixed notation means no exponent, however large the value.
  const auto written = static_cast<double>(narrow) == value
                           ? std::to_chars(text, text + sizeof text, narrow, std::chars_format::fixed)
                           : std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  // to_chars writes no terminating null, so the end must come from written.ptr.
  return std::string(text, written.ptr);
}

std::string table_view(const Json::Value* snapshot) {
  if (snapshot == nullptr || !snapshot->isObject()) return "  (no snapshot)\n";
  std::vector<std::string> keys;
  std::set<std::string> listed;
  for (const SnapshotKey& known : snapshot_keys) {
    // Done for update_time_key as well: it is left out of `keys`, and without this the loop over
    // the snapshot's members would add it back as an unknown one.
    listed.insert(known.key);
    // By text: two copies of one literal need not share an address.
    if (std::strcmp(known.key, update_time_key) != 0) keys.emplace_back(known.key);
  }
  for (const std::string& key : snapshot->getMemberNames())
    if (listed.count(key) == 0) keys.push_back(key);
  std::string text;
  for (const std::string& key : keys) {
    // Known keys the snapshot lacks get no line here, whereas phases_view shows them as "-".
    if (!snapshot->isMember(key)) continue;
    const char* meaning = meaning_of(key);
    text += "  " + pad_right(key, 24) + pad_left(member_value(*snapshot, key), 12);
    text += meaning != nullptr ? std::string("  ") + meaning + '\n' : std::string("\n");
  }
  return text;
}

std::string phases_view(const Json::Value* snapshot) {
  if (snapshot == nullptr || !snapshot->isObject()) return "  (no snapshot)\n";
  std::string text = columns("", {"A", "B", "C", "total/avg"});
  for (const PhaseRow& row : phase_rows) text += phase_line(*snapshot, row);
  text += columns("", {"A-B", "B-C", "C-A", "average"});
  text += phase_line(*snapshot, line_voltage_row);
  for (const auto& pair : other_items) {
    std::string line;
    // Each item takes 2 + 26 + 9 = 37 columns while its value stays within 8, so the second items
    // line up.
    for (const Item& item : pair)
      line += "  " + pad_right(item.label, 26) + pad_left(member_text(*snapshot, item.id), 9);
    text += line + '\n';
  }
  return text;
}

std::string render(View view, const Json::Value* snapshot) {
  switch (view) {
    case View::table:
      return table_view(snapshot);
    case View::phases:
      return phases_view(snapshot);
  }
  // A view without a case above falls back to the table.
  return table_view(snapshot);
}
