// The driver's register table and the tests' oracle table are written apart so
// that each checks the other: they must agree row by row.
#include <iterator>

#include <gtest/gtest.h>

#include "meter/register_map.h"
#include "tests/oracle/register_oracle.h"

TEST(RegisterMap, DriverTableAgreesWithTheOracleRowByRow) {
  const std::vector<oracle::Register> expected = oracle::load_registers();
  ASSERT_EQ(std::size(qrm710_registers), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const MeterRegister& driver = qrm710_registers[i];
    const oracle::Register& row = expected[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + row.key);
    EXPECT_EQ(driver.key, row.key);
    EXPECT_EQ(driver.block == RegisterBlock::energy, row.energy);
    EXPECT_EQ(driver.word, row.word);
    EXPECT_EQ(driver.raw == RawType::s32, row.s32);
    EXPECT_EQ(driver.divisor, row.divisor);
  }
  EXPECT_STREQ(qrm710_update_time_key, oracle::update_time_key);
}
