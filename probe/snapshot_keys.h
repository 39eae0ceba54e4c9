// SPDX-License-Identifier: Apache-2.0
// The snapshot's members as a host knows them from the driver's
// documentation: each measurement's stable id, the key the driver publishes it
// under, what it means in English and the divisor that makes it from its
// register. The keys and ids stay the driver's; the meanings are the probe's,
// for people who do not read the keys.
#pragma once

#include <string>

struct SnapshotKey {
  const char* id;       // ASCII, stable: what the probe's views and files name it by
  const char* key;      // exactly as the driver writes it
  const char* meaning;  // in English
  int divisor;          // 1000: the value has three decimals; 0 for the text member
};

// The snapshot's one text member: when the round was completed.
constexpr const char* update_time_key = "更新时间";

// In the order the driver's registers come, the update time last.
inline constexpr const SnapshotKey snapshot_keys[] = {
    {"phase_a_voltage", "A相电压", "phase A voltage", 1},
    {"phase_b_voltage", "B相电压", "phase B voltage", 1},
    {"phase_c_voltage", "C相电压", "phase C voltage", 1},
    {"average_phase_voltage", "平均相电压", "average phase voltage", 1},
    {"line_ab_voltage", "AB线电压", "line voltage A-B", 1},
    {"line_bc_voltage", "BC线电压", "line voltage B-C", 1},
    {"line_ca_voltage", "CA线电压", "line voltage C-A", 1},
    {"average_line_voltage", "平均线电压", "average line voltage", 1},
    {"phase_a_current", "A相电流", "phase A current", 1},
    {"phase_b_current", "B相电流", "phase B current", 1},
    {"phase_c_current", "C相电流", "phase C current", 1},
    {"average_phase_current", "平均相电流", "average phase current", 1},
    {"phase_a_active_power", "A相有功功率", "phase A active power", 1000},
    {"phase_b_active_power", "B相有功功率", "phase B active power", 1000},
    {"phase_c_active_power", "C相有功功率", "phase C active power", 1000},
    {"total_active_power", "三相相有功功率", "total active power", 1000},
    {"phase_a_reactive_power", "A相无功功率", "phase A reactive power", 1000},
    {"phase_b_reactive_power", "B相无功功率", "phase B reactive power", 1000},
    {"phase_c_reactive_power", "C相无功功率", "phase C reactive power", 1000},
    {"total_reactive_power", "三相无功功率", "total reactive power", 1000},
    {"phase_a_apparent_power", "A相视在功率", "phase A apparent power", 1000},
    {"phase_b_apparent_power", "B相视在功率", "phase B apparent power", 1000},
    {"phase_c_apparent_power", "C相视在功率", "phase C apparent power", 1000},
    {"total_apparent_power", "三相视在功率", "total apparent power", 1000},
    {"phase_a_power_factor", "A相功率因数", "phase A power factor", 1},
    {"phase_b_power_factor", "B相功率因数", "phase B power factor", 1},
    {"phase_c_power_factor", "C相功率因数", "phase C power factor", 1},
    {"total_power_factor", "总功率因数", "total power factor", 1},
    {"frequency", "频率", "frequency", 1},
    {"neutral_current", "计算中性线电流 Inc", "neutral current (calculated)", 1},
    {"active_power_demand_present", "总有功功率实时需量", "total active power demand, present", 1000},
    {"active_power_demand_predicted", "总有功功率预测需量", "total active power demand, predicted", 1000},
    {"forward_active_energy", "正向有功电能", "active energy, forward (imported)", 10},
    {"reverse_active_energy", "反向有功电能", "active energy, reverse (exported)", 10},
    {"forward_reactive_energy", "正向无功电能", "reactive energy, forward", 10},
    {"reverse_reactive_energy", "反向无功电能", "reactive energy, reverse", 10},
    {"update_time", update_time_key, "time of the last completed round", 0},
};

// Null for a key the probe does not know.
const SnapshotKey* known_key(const std::string& key);
// Null for an id the probe does not know.
const SnapshotKey* known_id(const std::string& id);
const char* meaning_of(const std::string& key);

// The decimals the member's divisor gives its value (1000: 3); -1 when the
// divisor is not a power of ten or the member is not known.
int decimals_of(const SnapshotKey* member);
