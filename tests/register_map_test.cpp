// SPDX-License-Identifier: Apache-2.0
// The driver's register table and the tests' oracle table are written apart so
// that each checks the other: they must agree row by row.
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meter/qrm710_data.h"
#include "meter/register_map.h"
#include "tests/support/register_oracle.h"

// Compares the driver's register table with the oracle's, first field by field in the same order,
// then by the words each one covers. The first test needs equal sizes before it indexes both
// tables with one counter. The second marks words in two pairs of bitmaps, one pair from the
// oracle and one from the driver, and asks that they match, so a word missed or read twice shows
// up.
TEST(RegisterMap, DriverTableAgreesWithTheOracleRowByRow) {
  const std::vector<oracle::Row>& expected = oracle::registers();
  ASSERT_EQ(std::size(qrm710_registers), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const MeterRegister& driver = qrm710_registers[i];
    const oracle::Row& row = expected[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + row.key);
    EXPECT_EQ(driver.key, row.key);
    EXPECT_EQ(driver.id, row.id);
    EXPECT_EQ(driver.block == RegisterBlock::energy, row.block == oracle::Block::energy);
    EXPECT_EQ(driver.word, row.word);
    EXPECT_EQ(driver.raw == RawType::s32, row.raw == oracle::Raw::s32);
    EXPECT_EQ(driver.divisor, row.divisor);
  }
  EXPECT_EQ(qrm710_update_time_key, oracle::update_time().key);
  EXPECT_EQ(qrm710_update_time_id, oracle::update_time().id);
  EXPECT_EQ(qrm710_snapshot_key_count, oracle::snapshot_members());
}

// Each member reads words of its own inside the blocks a round reads, and
// exactly the words the register map names.
TEST(RegisterMap, DecodesEachWordOnceWithinTheBlocks) {
  std::vector<bool> measure_named(qrm710_measure_words, false), energy_named(qrm710_energy_words, false);
  for (const oracle::Row& row : oracle::registers()) {
    std::vector<bool>& named = row.block == oracle::Block::measure ? measure_named : energy_named;
    // at() throws on a word outside the block, so an oracle row out of range fails the test
    // instead of writing past the bitmap.
    named.at(static_cast<std::size_t>(row.word)) = true;
    if (row.raw == oracle::Raw::s32) named.at(static_cast<std::size_t>(row.word) + 1) = true;
  }
  std::vector<bool> measure_seen(qrm710_measure_words, false), energy_seen(qrm710_energy_words, false);
  std::set<std::string> keys;
  for (const MeterRegister& reg : qrm710_registers) {
    EXPECT_TRUE(keys.insert(reg.key).second) << reg.key;
    if (reg.block == RegisterBlock::measure) {
      // The range is an ASSERT because the next lines index the bitmap with this word.
      ASSERT_LT(reg.word, qrm710_measure_words);
      EXPECT_EQ(reg.raw, RawType::u16);
      EXPECT_FALSE(measure_seen[reg.word]);
      measure_seen[reg.word] = true;
    } else {
      EXPECT_EQ(reg.raw, RawType::s32);
      EXPECT_EQ(reg.divisor, 10);
      // An s32 value takes two words, so its second must fit too: in a block of 8 words, word 6
      // passes and word 7 fails.
      ASSERT_LT(reg.word + 1u, qrm710_energy_words);
      EXPECT_FALSE(energy_seen[reg.word] || energy_seen[reg.word + 1]);
      energy_seen[reg.word] = energy_seen[reg.word + 1] = true;
    }
  }
  EXPECT_EQ(measure_seen, measure_named);
  EXPECT_EQ(energy_seen, energy_named);
}
