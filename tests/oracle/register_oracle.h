// The tests' register map, read from tests/data/register_map.tsv: what every
// test, benchmark and fuzzer expects the snapshot to hold, independent of the
// driver's own table.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef QRM710_REGISTER_ORACLE
#error "QRM710_REGISTER_ORACLE must name tests/data/register_map.tsv"
#endif

namespace oracle {

struct Register {
  bool energy = false;  // block: measure or energy
  int word = 0;         // first word in the block; s32: the high half
  bool s32 = false;     // raw: u16 or s32
  int divisor = 1;
  std::string key;
  std::string meaning;
};

inline std::vector<Register> load_registers(const std::string& path = QRM710_REGISTER_ORACLE) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<Register> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string block, word, raw, divisor;
    Register row;
    if (!std::getline(fields, block, '\t') || !std::getline(fields, word, '\t') || !std::getline(fields, raw, '\t') ||
        !std::getline(fields, divisor, '\t') || !std::getline(fields, row.key, '\t') ||
        !std::getline(fields, row.meaning))
      throw std::runtime_error(path + ": a row needs six tab-separated fields: " + line);
    if ((block != "measure" && block != "energy") || (raw != "u16" && raw != "s32"))
      throw std::runtime_error(path + ": unknown block or raw type: " + line);
    row.energy = block == "energy";
    row.s32 = raw == "s32";
    row.word = std::stoi(word);
    row.divisor = std::stoi(divisor);
    rows.push_back(row);
  }
  return rows;
}

// The registers plus the update time.
inline std::size_t snapshot_members() { return load_registers().size() + 1; }

constexpr const char* update_time_key = "更新时间";

}  // namespace oracle
