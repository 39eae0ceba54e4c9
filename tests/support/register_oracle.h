// SPDX-License-Identifier: Apache-2.0
// The tests' register map, tests/data/register_map.tsv, compiled into every
// program that needs it: what every test, benchmark and fuzzer expects the
// snapshot to hold, worked out from the map's own rows and not from the
// driver's table, so that each checks the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/ttime.h"

namespace oracle {

enum class Block { measure, energy, update_time };
enum class Raw { u16, s32, calendar };

// One snapshot member.
struct Row {
  std::string id;  // ASCII, stable: the member's name in files and scripts
  Block block = Block::measure;
  int word = 0;  // first word in the block; s32: the high half
  Raw raw = Raw::u16;
  int divisor = 1;
  std::string key;
  std::string meaning;
};

// The members decoded from registers, in the driver's build order.
const std::vector<Row>& registers();
// The snapshot's one text member: the round's update time.
const Row& update_time();
// Every member, the update time included.
std::size_t snapshot_members();
// The member under `key`; throws std::out_of_range for a key the map lacks.
const Row& member(const std::string& key);
// The member of this id; throws std::out_of_range for an id the map lacks.
const Row& member_by_id(const std::string& id);

// What a register member must read for these blocks (64 and 8 words): 16-bit
// registers as a float, divided in single precision; energies as the exact
// signed pair over their divisor.
double value(const Row& row, const std::uint16_t* measure, const std::uint16_t* energy);
// The update time's text: plain decimal fields, "2024-5-7 9:3:1".
std::string update_time_text(const ttime& when);

}  // namespace oracle
