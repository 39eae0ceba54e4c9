// SPDX-License-Identifier: Apache-2.0
// What each register of the meter's two polled blocks means and how it becomes
// a measurement. The snapshot walks this table; nothing else decodes registers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

enum class RegisterBlock : std::uint8_t { measure, energy };

enum class RawType : std::uint8_t {
  u16,  // one register, unsigned
  s32,  // two registers, high half first, two's complement
};

struct MeterRegister {
  RegisterBlock block;
  std::uint8_t word;  // first word within the block
  RawType raw;
  std::uint16_t divisor;  // 1: the register value is the measurement
  const char* key;        // the measurement's name in the snapshot
  // The measurement's name in files and scripts (column headers): ASCII,
  // lower case and underscores, never changed once given out. The snapshot
  // does not carry it.
  const char* id;
};

// Block starts and lengths of one polling round, in the order they are read.
constexpr int qrm710_measure_address = 5505;
constexpr int qrm710_energy_address = 5069;

// Words 32 to 63 of the measure block are read and published but not decoded.
constexpr MeterRegister qrm710_registers[] = {
    {RegisterBlock::measure, 0, RawType::u16, 1, "A相电压", "phase_a_voltage"},
    {RegisterBlock::measure, 1, RawType::u16, 1, "B相电压", "phase_b_voltage"},
    {RegisterBlock::measure, 2, RawType::u16, 1, "C相电压", "phase_c_voltage"},
    {RegisterBlock::measure, 3, RawType::u16, 1, "平均相电压", "average_phase_voltage"},
    {RegisterBlock::measure, 4, RawType::u16, 1, "AB线电压", "line_ab_voltage"},
    {RegisterBlock::measure, 5, RawType::u16, 1, "BC线电压", "line_bc_voltage"},
    {RegisterBlock::measure, 6, RawType::u16, 1, "CA线电压", "line_ca_voltage"},
    {RegisterBlock::measure, 7, RawType::u16, 1, "平均线电压", "average_line_voltage"},
    {RegisterBlock::measure, 8, RawType::u16, 1, "A相电流", "phase_a_current"},
    {RegisterBlock::measure, 9, RawType::u16, 1, "B相电流", "phase_b_current"},
    {RegisterBlock::measure, 10, RawType::u16, 1, "C相电流", "phase_c_current"},
    {RegisterBlock::measure, 11, RawType::u16, 1, "平均相电流", "average_phase_current"},
    {RegisterBlock::measure, 12, RawType::u16, 1000, "A相有功功率", "phase_a_active_power"},
    {RegisterBlock::measure, 13, RawType::u16, 1000, "B相有功功率", "phase_b_active_power"},
    {RegisterBlock::measure, 14, RawType::u16, 1000, "C相有功功率", "phase_c_active_power"},
    // The key as published, repeated character and all: hosts look the total
    // active power up by this text.
    {RegisterBlock::measure, 15, RawType::u16, 1000, "三相相有功功率", "total_active_power"},
    {RegisterBlock::measure, 16, RawType::u16, 1000, "A相无功功率", "phase_a_reactive_power"},
    {RegisterBlock::measure, 17, RawType::u16, 1000, "B相无功功率", "phase_b_reactive_power"},
    {RegisterBlock::measure, 18, RawType::u16, 1000, "C相无功功率", "phase_c_reactive_power"},
    {RegisterBlock::measure, 19, RawType::u16, 1000, "三相无功功率", "total_reactive_power"},
    {RegisterBlock::measure, 20, RawType::u16, 1000, "A相视在功率", "phase_a_apparent_power"},
    {RegisterBlock::measure, 21, RawType::u16, 1000, "B相视在功率", "phase_b_apparent_power"},
    // Decoded like phases A and B, so the snapshot carries all three phases.
    {RegisterBlock::measure, 22, RawType::u16, 1000, "C相视在功率", "phase_c_apparent_power"},
    {RegisterBlock::measure, 23, RawType::u16, 1000, "三相视在功率", "total_apparent_power"},
    {RegisterBlock::measure, 24, RawType::u16, 1, "A相功率因数", "phase_a_power_factor"},
    {RegisterBlock::measure, 25, RawType::u16, 1, "B相功率因数", "phase_b_power_factor"},
    {RegisterBlock::measure, 26, RawType::u16, 1, "C相功率因数", "phase_c_power_factor"},
    {RegisterBlock::measure, 27, RawType::u16, 1, "总功率因数", "total_power_factor"},
    {RegisterBlock::measure, 28, RawType::u16, 1, "频率", "frequency"},
    {RegisterBlock::measure, 29, RawType::u16, 1, "计算中性线电流 Inc", "neutral_current"},
    {RegisterBlock::measure, 30, RawType::u16, 1000, "总有功功率实时需量", "active_power_demand_present"},
    {RegisterBlock::measure, 31, RawType::u16, 1000, "总有功功率预测需量", "active_power_demand_predicted"},
    {RegisterBlock::energy, 0, RawType::s32, 10, "正向有功电能", "forward_active_energy"},
    {RegisterBlock::energy, 2, RawType::s32, 10, "反向有功电能", "reverse_active_energy"},
    {RegisterBlock::energy, 4, RawType::s32, 10, "正向无功电能", "forward_reactive_energy"},
    {RegisterBlock::energy, 6, RawType::s32, 10, "反向无功电能", "reverse_reactive_energy"},
};

// The snapshot's one text member, after the measurements.
constexpr const char* qrm710_update_time_key = "更新时间";
constexpr const char* qrm710_update_time_id = "update_time";

// Every key of the snapshot, for the writer of its text.
constexpr std::size_t qrm710_snapshot_key_count = std::size(qrm710_registers) + 1;
constexpr std::array<std::string_view, qrm710_snapshot_key_count> qrm710_snapshot_keys = [] {
  std::array<std::string_view, qrm710_snapshot_key_count> keys{};
  for (std::size_t i = 0; i < std::size(qrm710_registers); ++i) keys[i] = qrm710_registers[i].key;
  keys[qrm710_snapshot_key_count - 1] = qrm710_update_time_key;
  return keys;
}();
