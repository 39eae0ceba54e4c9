// SPDX-License-Identifier: Apache-2.0
// The record's bytes as the host stores them: register words in the
// processor's (little-endian) order at their fields' offsets. The layout
// itself is pinned in meter/qrm710_data.h and by the target checks.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/meter_fixture.h"

namespace {

TEST(RecordLayout, RegisterWordsAreStoredLittleEndianAtTheirOffsets) {
  QRM710_Data_t record{};
  const std::uint16_t voltage = 230;                      // register 5505
  const std::uint16_t energy_pair[2] = {0x0001, 0x0002};  // 2^16 + 2
  std::memcpy(reinterpret_cast<unsigned char*>(&record) + RecordAt::measure, &voltage, 2);
  std::memcpy(reinterpret_cast<unsigned char*>(&record) + RecordAt::energy, energy_pair, 4);
  const auto bytes = record_bytes(record);
  EXPECT_EQ(bytes[RecordAt::measure], 0xE6);
  EXPECT_EQ(bytes[RecordAt::measure + 1], 0x00);
  EXPECT_EQ((std::vector<unsigned char>(bytes.begin() + RecordAt::energy, bytes.begin() + RecordAt::energy + 4)),
            (std::vector<unsigned char>{0x01, 0x00, 0x02, 0x00}));
}

}  // namespace
