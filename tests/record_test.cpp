#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meter/qrm710_data.h"
#include "meter/register_map.h"
#include "tests/meter_fixture.h"
#include "tests/support/register_oracle.h"

namespace {

TEST(RecordLayout, IsPackedAt155BytesWithFieldsAtTheirOffsets) {
  EXPECT_EQ(sizeof(QRM710_Data_t), 155u);
  EXPECT_EQ(offsetof(QRM710_Data_t, id), 0u);
  EXPECT_EQ(offsetof(QRM710_Data_t, measure), 4u);
  EXPECT_EQ(offsetof(QRM710_Data_t, energy), 132u);
  EXPECT_EQ(offsetof(QRM710_Data_t, update_time), 148u);
  EXPECT_EQ(offsetof(QRM710_Data_t, update_time) + offsetof(ttime, second), 154u);
}

TEST(RecordLayout, RegisterWordsAreStoredLittleEndianAtTheirOffsets) {
  QRM710_Data_t record{};
  const std::uint16_t voltage = 230;                      // register 5505
  const std::uint16_t energy_pair[2] = {0x0001, 0x0002};  // 2^16 + 2
  std::memcpy(reinterpret_cast<unsigned char*>(&record) + 4, &voltage, 2);
  std::memcpy(reinterpret_cast<unsigned char*>(&record) + 132, energy_pair, 4);
  const auto bytes = record_bytes(record);
  EXPECT_EQ(bytes[4], 0xE6);
  EXPECT_EQ(bytes[5], 0x00);
  EXPECT_EQ((std::vector<unsigned char>(bytes.begin() + 132, bytes.begin() + 136)),
            (std::vector<unsigned char>{0x01, 0x00, 0x02, 0x00}));
}

// Each member reads words of its own inside the blocks a round reads, and
// exactly the words the register map names.
TEST(RegisterMap, DecodesEachWordOnceWithinTheBlocks) {
  std::vector<bool> measure_named(qrm710_measure_words, false), energy_named(qrm710_energy_words, false);
  for (const oracle::Row& row : oracle::registers()) {
    std::vector<bool>& named = row.block == oracle::Block::measure ? measure_named : energy_named;
    named.at(static_cast<std::size_t>(row.word)) = true;
    if (row.raw == oracle::Raw::s32) named.at(static_cast<std::size_t>(row.word) + 1) = true;
  }
  std::vector<bool> measure_seen(qrm710_measure_words, false), energy_seen(qrm710_energy_words, false);
  std::set<std::string> keys;
  for (const MeterRegister& reg : qrm710_registers) {
    EXPECT_TRUE(keys.insert(reg.key).second) << reg.key;
    if (reg.block == RegisterBlock::measure) {
      ASSERT_LT(reg.word, qrm710_measure_words);
      EXPECT_EQ(reg.raw, RawType::u16);
      EXPECT_FALSE(measure_seen[reg.word]);
      measure_seen[reg.word] = true;
    } else {
      EXPECT_EQ(reg.raw, RawType::s32);
      EXPECT_EQ(reg.divisor, 10);
      ASSERT_LT(reg.word + 1u, qrm710_energy_words);
      EXPECT_FALSE(energy_seen[reg.word] || energy_seen[reg.word + 1]);
      energy_seen[reg.word] = energy_seen[reg.word + 1] = true;
    }
  }
  EXPECT_EQ(measure_seen, measure_named);
  EXPECT_EQ(energy_seen, energy_named);
}

// Powers and demands are in thousandths; every other 16-bit member is the
// register itself.
TEST(RegisterMap, PowersAndDemandsAreInThousandths) {
  for (const MeterRegister& reg : qrm710_registers) {
    if (reg.block != RegisterBlock::measure) continue;
    const std::string& meaning = oracle::member(reg.key).meaning;
    const bool power =
        (meaning.find("power") != std::string::npos && meaning.find("power factor") == std::string::npos) ||
        meaning.find("demand") != std::string::npos;
    EXPECT_EQ(reg.divisor, power ? 1000 : 1) << reg.key << ": " << meaning;
  }
}

}  // namespace
