// The snapshot's keys as a host knows them from the driver's documentation,
// with what each means in English. The keys stay the driver's; the meanings
// are the probe's, for people who do not read them.
#pragma once

#include <string>

struct SnapshotKey {
  const char* key;      // exactly as the driver writes it
  const char* meaning;  // in English
};

// The snapshot's one text member: when the round was completed.
constexpr const char* update_time_key = "更新时间";

// In the order the driver's registers come, the update time last.
inline constexpr const SnapshotKey snapshot_keys[] = {
    {"A相电压", "phase A voltage"},
    {"B相电压", "phase B voltage"},
    {"C相电压", "phase C voltage"},
    {"平均相电压", "average phase voltage"},
    {"AB线电压", "line voltage A-B"},
    {"BC线电压", "line voltage B-C"},
    {"CA线电压", "line voltage C-A"},
    {"平均线电压", "average line voltage"},
    {"A相电流", "phase A current"},
    {"B相电流", "phase B current"},
    {"C相电流", "phase C current"},
    {"平均相电流", "average phase current"},
    {"A相有功功率", "phase A active power"},
    {"B相有功功率", "phase B active power"},
    {"C相有功功率", "phase C active power"},
    {"三相相有功功率", "total active power"},
    {"A相无功功率", "phase A reactive power"},
    {"B相无功功率", "phase B reactive power"},
    {"C相无功功率", "phase C reactive power"},
    {"三相无功功率", "total reactive power"},
    {"A相视在功率", "phase A apparent power"},
    {"B相视在功率", "phase B apparent power"},
    {"C相视在功率", "phase C apparent power"},
    {"三相视在功率", "total apparent power"},
    {"A相功率因数", "phase A power factor"},
    {"B相功率因数", "phase B power factor"},
    {"C相功率因数", "phase C power factor"},
    {"总功率因数", "total power factor"},
    {"频率", "frequency"},
    {"计算中性线电流 Inc", "neutral current (calculated)"},
    {"总有功功率实时需量", "total active power demand, present"},
    {"总有功功率预测需量", "total active power demand, predicted"},
    {"正向有功电能", "active energy, forward (imported)"},
    {"反向有功电能", "active energy, reverse (exported)"},
    {"正向无功电能", "reactive energy, forward"},
    {"反向无功电能", "reactive energy, reverse"},
    {update_time_key, "time of the last completed round"},
};

// Null for a key the probe does not know.
const char* meaning_of(const std::string& key);
