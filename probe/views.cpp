#include "probe/views.h"

#include <charconv>
#include <set>
#include <vector>

#include "probe/snapshot_keys.h"

namespace {

std::string pad_right(const std::string& text, std::size_t width) {
  const std::size_t used = display_width(text);
  return text + std::string(used < width ? width - used : 1, ' ');
}

std::string pad_left(const std::string& text, std::size_t width) {
  const std::size_t used = display_width(text);
  return std::string(used < width ? width - used : 1, ' ') + text;
}

std::string value_text(const Json::Value& value) {
  if (value.isNumeric()) return number_text(value.asDouble());
  if (value.isString()) return value.asString();
  return value.toStyledString().substr(0, 40);
}

// "-" for a member the snapshot lacks: a driver may leave one out.
std::string member_text(const Json::Value& snapshot, const char* key) {
  return snapshot.isMember(key) ? value_text(snapshot[key]) : "-";
}

// Phases in columns: A, B, C and the three together.
struct PhaseRow {
  const char* label;
  const char* keys[4];
};

constexpr PhaseRow phase_rows[] = {
    {"voltage", {"A相电压", "B相电压", "C相电压", "平均相电压"}},
    {"current", {"A相电流", "B相电流", "C相电流", "平均相电流"}},
    {"active power", {"A相有功功率", "B相有功功率", "C相有功功率", "三相相有功功率"}},
    {"reactive power", {"A相无功功率", "B相无功功率", "C相无功功率", "三相无功功率"}},
    {"apparent power", {"A相视在功率", "B相视在功率", "C相视在功率", "三相视在功率"}},
    {"power factor", {"A相功率因数", "B相功率因数", "C相功率因数", "总功率因数"}},
};

constexpr PhaseRow line_voltage_row = {"line voltage", {"AB线电压", "BC线电压", "CA线电压", "平均线电压"}};

// The rest two to a line.
struct Item {
  const char* label;
  const char* key;
};

constexpr Item other_items[][2] = {
    {{"frequency", "频率"}, {"neutral current", "计算中性线电流 Inc"}},
    {{"demand, present", "总有功功率实时需量"}, {"demand, predicted", "总有功功率预测需量"}},
    {{"active energy, forward", "正向有功电能"}, {"active energy, reverse", "反向有功电能"}},
    {{"reactive energy, forward", "正向无功电能"}, {"reactive energy, reverse", "反向无功电能"}},
};

constexpr std::size_t label_width = 18;
constexpr std::size_t column_width = 11;

std::string columns(const char* label, const char* const (&cells)[4]) {
  std::string line = "  " + pad_right(label, label_width);
  for (const char* cell : cells) line += pad_left(cell, column_width);
  return line + '\n';
}

std::string phase_line(const Json::Value& snapshot, const PhaseRow& row) {
  std::string line = "  " + pad_right(row.label, label_width);
  for (const char* key : row.keys) line += pad_left(member_text(snapshot, key), column_width);
  return line + '\n';
}

// Bytes of the UTF-8 character that starts at `at`, and the columns it takes:
// three- and four-byte characters (the Chinese names) take two.
std::size_t columns_at(const std::string& text, std::size_t at, std::size_t& bytes) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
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
    if (width > columns) return text.substr(0, i);
  }
  return text;
}

std::string number_text(double value) {
  char text[400];
  const float narrow = static_cast<float>(value);
  const auto written = static_cast<double>(narrow) == value
                           ? std::to_chars(text, text + sizeof text, narrow, std::chars_format::fixed)
                           : std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, written.ptr);
}

std::string table_view(const Json::Value* snapshot) {
  if (snapshot == nullptr || !snapshot->isObject()) return "  (no snapshot)\n";
  std::vector<std::string> keys;
  std::set<std::string> listed;
  for (const SnapshotKey& known : snapshot_keys) {
    listed.insert(known.key);
    if (known.key != update_time_key) keys.emplace_back(known.key);
  }
  for (const std::string& key : snapshot->getMemberNames())
    if (listed.count(key) == 0) keys.push_back(key);
  std::string text;
  for (const std::string& key : keys) {
    if (!snapshot->isMember(key)) continue;
    const char* meaning = meaning_of(key);
    text += "  " + pad_right(key, 24) + pad_left(value_text((*snapshot)[key]), 12);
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
    for (const Item& item : pair)
      line += "  " + pad_right(item.label, 26) + pad_left(member_text(*snapshot, item.key), 9);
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
  return table_view(snapshot);
}
