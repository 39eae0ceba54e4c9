// SPDX-License-Identifier: Apache-2.0
// The probe's own tables against the tests' register map: the ids, keys,
// English meanings and divisors it knows the snapshot's members by
// (probe/snapshot_keys.h) and what its simulated meter puts in which register
// (probe/sim_meter.cpp). The probe ships without the map, so these keep the
// two from drifting apart.
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
