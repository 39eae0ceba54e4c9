#include <cstddef>
#include <set>

#include <gtest/gtest.h>

#include "meter/qrm710_data.h"
#include "meter/register_map.h"
#include "tests/meter_fixture.h"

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

TEST(RegisterMap, DecodesTheFirst32MeasureWordsAndFourEnergyPairsOnce) {
  std::vector<bool> measure_seen(64, false), energy_seen(8, false);
  std::set<std::string> keys;
  for (const MeterRegister& reg : qrm710_registers) {
    EXPECT_TRUE(keys.insert(reg.key).second) << reg.key;
    if (reg.block == RegisterBlock::measure) {
      ASSERT_LT(reg.word, 32);
      EXPECT_EQ(reg.raw, RawType::u16);
      EXPECT_FALSE(measure_seen[reg.word]);
      measure_seen[reg.word] = true;
    } else {
      EXPECT_EQ(reg.raw, RawType::s32);
      EXPECT_EQ(reg.divisor, 10);
      ASSERT_LT(reg.word + 1, 8);
      EXPECT_FALSE(energy_seen[reg.word] || energy_seen[reg.word + 1]);
      energy_seen[reg.word] = energy_seen[reg.word + 1] = true;
    }
  }
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(measure_seen[i]) << "measure word " << i;
  for (int j = 0; j < 8; ++j) EXPECT_TRUE(energy_seen[j]) << "energy word " << j;
}

TEST(RegisterMap, PowersAndDemandsAreInThousandths) {
  for (const MeterRegister& reg : qrm710_registers) {
    if (reg.block != RegisterBlock::measure) continue;
    const bool power = (reg.word >= 12 && reg.word <= 23) || reg.word == 30 || reg.word == 31;
    EXPECT_EQ(reg.divisor, power ? 1000 : 1) << reg.key;
  }
}

}  // namespace
