// SPDX-License-Identifier: Apache-2.0
// The probe's own tables against the tests' register map: the ids, keys,
// English meanings and divisors it knows the snapshot's members by
// (probe/snapshot_keys.h) and what its simulated meter puts in which register
// (probe/sim_meter.cpp). The probe ships without the map, so these keep the
// two from drifting apart.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include "probe/sim_meter.h"
#include "probe/snapshot_keys.h"
#include "tests/support/register_oracle.h"

namespace {

// The register member of this block and word; null if the map has none.
const oracle::Row* register_at(oracle::Block block, int word) {
  for (const oracle::Row& row : oracle::registers())
    if (row.block == block && row.word == word) return &row;
  return nullptr;
}

TEST(ProbeTables, KeysAndMeaningsAreTheMapsInItsOrder) {
  const std::vector<oracle::Row>& rows = oracle::registers();
  ASSERT_EQ(std::size(snapshot_keys), rows.size() + 1) << "probe/snapshot_keys.h: one entry a snapshot member";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i) + ": " + rows[i].key);
    EXPECT_EQ(snapshot_keys[i].id, rows[i].id);
    EXPECT_EQ(snapshot_keys[i].key, rows[i].key);
    EXPECT_EQ(snapshot_keys[i].meaning, rows[i].meaning);
    EXPECT_EQ(snapshot_keys[i].divisor, rows[i].divisor);
  }
  const SnapshotKey& time = snapshot_keys[rows.size()];
  EXPECT_EQ(time.id, oracle::update_time().id);
  EXPECT_EQ(time.key, oracle::update_time().key);
  EXPECT_EQ(time.meaning, oracle::update_time().meaning);
  EXPECT_EQ(decimals_of(&time), -1) << "the update time is text";
  EXPECT_EQ(update_time_key, oracle::update_time().key);
}

// What the views print: as many decimals as the divisor has zeros.
TEST(ProbeTables, DecimalsFollowTheDivisor) {
  for (const oracle::Row& row : oracle::registers()) {
    SCOPED_TRACE(row.id);
    const SnapshotKey* known = known_id(row.id);
    ASSERT_NE(known, nullptr);
    int power = 1;
    for (int i = 0; i < decimals_of(known); ++i) power *= 10;
    EXPECT_EQ(power, row.divisor);
  }
}

TEST(ProbeTables, TheSimulatedMeterFillsEachRegisterWithWhatItMeans) {
  for (const SimMeter::Reading& reading : SimMeter::readings(0)) {
    SCOPED_TRACE("measure word " + std::to_string(reading.word));
    const oracle::Row* row = register_at(oracle::Block::measure, reading.word);
    ASSERT_NE(row, nullptr) << "the register map decodes no member there";
    EXPECT_EQ(row->raw, oracle::Raw::u16);
    EXPECT_EQ(reading.id, row->id);
  }
  for (const SimMeter::Counter& counter : SimMeter::counters) {
    SCOPED_TRACE("energy word " + std::to_string(counter.word));
    const oracle::Row* row = register_at(oracle::Block::energy, counter.word);
    ASSERT_NE(row, nullptr) << "the register map decodes no member there";
    EXPECT_EQ(row->raw, oracle::Raw::s32);
    EXPECT_EQ(counter.id, row->id);
  }
}

// The other way round: a measurement added to the map has a simulated value
// (probe/sim_meter.h: readings_per_round, counters), or the simulated meter
// shows it as 0 for ever.
TEST(ProbeTables, TheSimulatedMeterFillsEveryRegisterMemberOfTheMap) {
  std::set<std::string> simulated;
  for (const SimMeter::Reading& reading : SimMeter::readings(0)) simulated.insert(reading.id);
  for (const SimMeter::Counter& counter : SimMeter::counters) simulated.insert(counter.id);
  for (const oracle::Row& row : oracle::registers()) EXPECT_EQ(simulated.count(row.id), 1u) << row.id;
  EXPECT_EQ(simulated.size(), oracle::registers().size()) << "each reading and counter fills a member of its own";
}

// What the simulated meter serves, read over its loopback port and decoded
// through the tests' map: every reading within half a register unit of the
// value it stands for, every energy pair the counter it holds.
class SimulatedRegisters : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(meter.start(error)) << error;
    client.reset(modbus_new_tcp("127.0.0.1", meter.port()));
    ASSERT_NE(client, nullptr);
    modbus_set_slave(client.get(), 1);
    modbus_set_response_timeout(client.get(), 10, 0);  // a loaded machine's loopback
    ASSERT_EQ(modbus_connect(client.get()), 0) << modbus_strerror(errno);
  }
  void TearDown() override {
    if (client) modbus_close(client.get());
    client.reset();
    meter.stop();
  }
  void read(int address, int count, std::uint16_t* words) {
    ASSERT_EQ(modbus_read_registers(client.get(), address, count, words), count) << modbus_strerror(errno);
  }

  struct Free {
    void operator()(modbus_t* context) const { modbus_free(context); }
  };
  SimMeter meter{SimMeter::Options{}};
  std::unique_ptr<modbus_t, Free> client;
  std::uint16_t measure[64] = {};
  std::uint16_t energy[8] = {};
};

TEST_F(SimulatedRegisters, EnergiesDecodeToTheCountersTheyStartAt) {
  read(5069, 8, energy);
  for (const SimMeter::Counter& counter : SimMeter::counters) {
    SCOPED_TRACE(counter.id);
    const oracle::Row& row = oracle::member_by_id(counter.id);
    EXPECT_EQ(oracle::value(row, measure, energy), static_cast<double>(counter.start) / row.divisor);
  }
}

TEST_F(SimulatedRegisters, ARoundsReadingsAndEnergiesDecodeToWhatTheyMean) {
  constexpr int rounds = 3;
  for (int round = 1; round <= rounds; ++round) read(5505, 64, measure);
  read(5069, 8, energy);
  for (const SimMeter::Reading& reading : SimMeter::readings(rounds)) {
    SCOPED_TRACE(reading.id);
    const oracle::Row& row = oracle::member_by_id(reading.id);
    EXPECT_NEAR(oracle::value(row, measure, energy), reading.value / row.divisor, 0.5 / row.divisor + 1e-4);
  }
  // A round counts a few tenths, never down and never by thousands.
  for (const SimMeter::Counter& counter : SimMeter::counters) {
    SCOPED_TRACE(counter.id);
    const oracle::Row& row = oracle::member_by_id(counter.id);
    const double start = static_cast<double>(counter.start) / row.divisor;
    const double now = oracle::value(row, measure, energy);
    EXPECT_GE(now, start);
    EXPECT_LE(now, start + rounds * 100.0 / row.divisor);
  }
}

}  // namespace
