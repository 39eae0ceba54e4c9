// The driver's register table and the tests' oracle table are written apart so
// that each checks the other: they must agree row by row.
#include <iterator>

#include <gtest/gtest.h>

#include "meter/register_map.h"
#include "tests/support/register_oracle.h"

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
