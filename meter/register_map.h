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
};

// Block starts and lengths of one polling round, in the order they are read.
constexpr int qrm710_measure_address = 5505;
constexpr int qrm710_energy_address = 5069;

// Words 32 to 63 of the measure block are read and published but not decoded.
constexpr MeterRegister qrm710_registers[] = {
    {RegisterBlock::measure, 0, RawType::u16, 1, "A相电压"},
    {RegisterBlock::measure, 1, RawType::u16, 1, "B相电压"},
    {RegisterBlock::measure, 2, RawType::u16, 1, "C相电压"},
    {RegisterBlock::measure, 3, RawType::u16, 1, "平均相电压"},
    {RegisterBlock::measure, 4, RawType::u16, 1, "AB线电压"},
    {RegisterBlock::measure, 5, RawType::u16, 1, "BC线电压"},
    {RegisterBlock::measure, 6, RawType::u16, 1, "CA线电压"},
    {RegisterBlock::measure, 7, RawType::u16, 1, "平均线电压"},
    {RegisterBlock::measure, 8, RawType::u16, 1, "A相电流"},
    {RegisterBlock::measure, 9, RawType::u16, 1, "B相电流"},
    {RegisterBlock::measure, 10, RawType::u16, 1, "C相电流"},
    {RegisterBlock::measure, 11, RawType::u16, 1, "平均相电流"},
    {RegisterBlock::measure, 12, RawType::u16, 1000, "A相有功功率"},
    {RegisterBlock::measure, 13, RawType::u16, 1000, "B相有功功率"},
    {RegisterBlock::measure, 14, RawType::u16, 1000, "C相有功功率"},
    // The key as published, repeated character and all: hosts look the total
    // active power up by this text.
    {RegisterBlock::measure, 15, RawType::u16, 1000, "三相相有功功率"},
    {RegisterBlock::measure, 16, RawType::u16, 1000, "A相无功功率"},
    {RegisterBlock::measure, 17, RawType::u16, 1000, "B相无功功率"},
    {RegisterBlock::measure, 18, RawType::u16, 1000, "C相无功功率"},
    {RegisterBlock::measure, 19, RawType::u16, 1000, "三相无功功率"},
    {RegisterBlock::measure, 20, RawType::u16, 1000, "A相视在功率"},
    {RegisterBlock::measure, 21, RawType::u16, 1000, "B相视在功率"},
    // Decoded like phases A and B, so the snapshot carries all three phases.
    {RegisterBlock::measure, 22, RawType::u16, 1000, "C相视在功率"},
    {RegisterBlock::measure, 23, RawType::u16, 1000, "三相视在功率"},
    {RegisterBlock::measure, 24, RawType::u16, 1, "A相功率因数"},
    {RegisterBlock::measure, 25, RawType::u16, 1, "B相功率因数"},
    {RegisterBlock::measure, 26, RawType::u16, 1, "C相功率因数"},
    {RegisterBlock::measure, 27, RawType::u16, 1, "总功率因数"},
    {RegisterBlock::measure, 28, RawType::u16, 1, "频率"},
    {RegisterBlock::measure, 29, RawType::u16, 1, "计算中性线电流 Inc"},
    {RegisterBlock::measure, 30, RawType::u16, 1000, "总有功功率实时需量"},
    {RegisterBlock::measure, 31, RawType::u16, 1000, "总有功功率预测需量"},
    {RegisterBlock::energy, 0, RawType::s32, 10, "正向有功电能"},
    {RegisterBlock::energy, 2, RawType::s32, 10, "反向有功电能"},
    {RegisterBlock::energy, 4, RawType::s32, 10, "正向无功电能"},
    {RegisterBlock::energy, 6, RawType::s32, 10, "反向无功电能"},
};

// The snapshot's one text member, after the measurements.
constexpr const char* qrm710_update_time_key = "更新时间";

// Every key of the snapshot, for the writer of its text.
constexpr std::size_t qrm710_snapshot_key_count = std::size(qrm710_registers) + 1;
constexpr std::array<std::string_view, qrm710_snapshot_key_count> qrm710_snapshot_keys = [] {
  std::array<std::string_view, qrm710_snapshot_key_count> keys{};
  for (std::size_t i = 0; i < std::size(qrm710_registers); ++i) keys[i] = qrm710_registers[i].key;
  keys[qrm710_snapshot_key_count - 1] = qrm710_update_time_key;
  return keys;
}();
