// SPDX-License-Identifier: Apache-2.0
#include "tests/support/register_oracle.h"

#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

#include "register_map_tsv.h"

namespace oracle {
namespace {

// Turns the tab-separated text in register_map_tsv into rows and computes from them what a
// snapshot must show for given register words. The first call to an accessor parses the whole text
// through map(), and later calls share that one constant result. A malformed row throws with its
// line quoted, so a test cannot run on a partly read map.
[[noreturn]] void bad_row(const std::string& why, const std::string& line) {
  throw std::runtime_error("tests/data/register_map.tsv: " + why + ": " + line);
}

Block block_of(const std::string& text, const std::string& line) {
  if (text == "measure") return Block::measure;
  if (text == "energy") return Block::energy;
  if (text == "update_time") return Block::update_time;
  bad_row("unknown block", line);
}

Raw raw_of(const std::string& text, const std::string& line) {
  if (text == "u16") return Raw::u16;
  if (text == "s32") return Raw::s32;
  if (text == "calendar") return Raw::calendar;
  bad_row("unknown raw type", line);
}

// "-" where a member has no word or divisor (the update time).
int number_of(const std::string& text, const std::string& line) {
  if (text == "-") return 0;
  // stoi throws invalid_argument or out_of_range; both derive from logic_error, so either ends in
  // bad_row.
  try {
    return std::stoi(text);
  } catch (const std::logic_error&) {
    bad_row("not a number: " + text, line);
  }
}

// Lower-case ASCII letters, digits and underscores, starting with a letter:
// what a column header or a script's name can carry as it is.
bool plain_id(const std::string& id) {
  if (id.empty() || id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

Row parse(const std::string& line) {
  std::istringstream fields(line);
  std::string block, word, raw, divisor;
  Row row;
  // The last getline has no tab delimiter, so the meaning takes the rest of the line; a missing or
  // empty one fails the row.
  if (!std::getline(fields, row.id, '\t') || !std::getline(fields, block, '\t') || !std::getline(fields, word, '\t') ||
      !std::getline(fields, raw, '\t') || !std::getline(fields, divisor, '\t') ||
      !std::getline(fields, row.key, '\t') || !std::getline(fields, row.meaning))
    bad_row("a row needs seven tab-separated fields", line);
  if (!plain_id(row.id)) bad_row("an id is lower-case ASCII, digits and underscores", line);
  row.block = block_of(block, line);
  row.raw = raw_of(raw, line);
  row.word = number_of(word, line);
  row.divisor = number_of(divisor, line);
  if ((row.block == Block::update_time) != (row.raw == Raw::calendar)) bad_row("only the update time is text", line);
  return row;
}

struct Map {
  std::vector<Row> registers;
  Row update_time;
};

Map load() {
  Map map;
  bool has_time = false;
  std::set<std::string> ids;
  std::istringstream in(register_map_tsv);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    Row row = parse(line);
    if (!ids.insert(row.id).second) bad_row("the id is given twice", line);
    // This also refuses a second update time row, since has_time is already set by then.
    if (has_time) bad_row("the update time is the last member", line);
    if (row.block == Block::update_time) {
      map.update_time = std::move(row);
      has_time = true;
    } else {
      map.registers.push_back(std::move(row));
    }
  }
  if (!has_time) throw std::runtime_error("tests/data/register_map.tsv: no update time row");
  return map;
}

// Initialization of the static is thread-safe, so client threads may make the first call together.
// If load() throws, the next call tries again.
const Map& map() {
  static const Map loaded = load();
  return loaded;
}

}  // namespace

const std::vector<Row>& registers() { return map().registers; }
const Row& update_time() { return map().update_time; }
// The extra one is the update time, which is kept apart from the registers.
std::size_t snapshot_members() { return registers().size() + 1; }

const Row& member(const std::string& key) {
  if (key == update_time().key) return update_time();
  for (const Row& row : registers())
    if (row.key == key) return row;
  throw std::out_of_range("the register map has no member " + key);
}

const Row& member_by_id(const std::string& id) {
  if (id == update_time().id) return update_time();
  for (const Row& row : registers())
    if (row.id == id) return row;
  throw std::out_of_range("the register map has no member with id " + id);
}

// Takes a numeric row; the block must reach row.word, and for s32 the word after it too, as
// nothing here checks bounds.
double value(const Row& row, const std::uint16_t* measure, const std::uint16_t* energy) {
  const std::uint16_t* words = row.block == Block::measure ? measure : energy;
  if (row.raw == Raw::u16) {
    // The division is done in float and only then widened: 2301 with divisor 10 gives about
    // 230.100006, not the double 230.1. Tests compare with ==, so the precision matters.
    const float raw = static_cast<float>(words[row.word]);
    return row.divisor == 1 ? raw : static_cast<double>(raw / static_cast<float>(row.divisor));
  }
  // The high word comes first. Words 0xFFFF and 0xFFFE make 4294967294, which is at least 2^31, so
  // 2^32 is subtracted and the count is -2.
  const std::int64_t pair = (static_cast<std::int64_t>(words[row.word]) << 16) | words[row.word + 1];
  const std::int64_t count = pair >= (std::int64_t{1} << 31) ? pair - (std::int64_t{1} << 32) : pair;
  return static_cast<double>(count) / row.divisor;
}

// Unary plus makes byte-sized fields print as numbers rather than characters. Nothing is
// zero-padded, as in 2024-5-7 9:3:1.
std::string update_time_text(const ttime& when) {
  std::ostringstream text;
  text << when.year << '-' << +when.month << '-' << +when.day << ' ' << +when.hour << ':' << +when.minute << ':'
       << +when.second;
  return text.str();
}

}  // namespace oracle
