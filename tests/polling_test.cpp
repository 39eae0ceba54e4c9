// SPDX-License-Identifier: Apache-2.0
// The polling cycle and the answer dispatcher's state table.
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/meter_fixture.h"

namespace {

using ::testing::ElementsAre;

// Drives a meter through its polling cycle by setting exchange_state, delivering words and looking
// at the state, the record and the host calls that follow. RefreshStatus asks for the measure
// block and waits in 11; that answer asks for the energy block and waits in 12; the answer there
// completes the round and sends the record. answer_in jumps straight to one state, while poll and
// deliver run the exchange from its start. The suite is parameterized, so each test runs once per
// delivery kind.
class PollingFixture : public MeterTest {
 protected:
  // Clears the recorded calls after setting the state, so what a test finds afterwards was caused
  // by this one answer.
  int answer_in(std::int32_t state, const std::vector<std::uint16_t>& words) {
    meter.exchange_state = state;
    standin::clear_calls();
    return meter.complete_request(SPModbus::tab_holding_registers, words.data(),
                                  static_cast<unsigned int>(words.size()));
  }
};

using Polling = EachDelivery<PollingFixture>;

TEST_P(Polling, RefreshStartsACycleFromAnyState) {
  // Includes both waiting states, so a refresh also restarts a cycle that was left halfway.
  for (std::int32_t state : {0, 11, 12, 206, 210, 310, 320, -5}) {
    meter.exchange_state = state;
    standin::clear_calls();
    EXPECT_EQ(meter.RefreshStatus(), 1);
    EXPECT_EQ(meter.exchange_state, 11);
    EXPECT_THAT(ops(), ElementsAre("RefreshStatus", "modbus_read_registers"));
    EXPECT_EQ(calls_named("modbus_read_registers")[0].args, (std::vector<long long>{5505, 64}));
  }
}

TEST_P(Polling, RefreshIgnoresTheBaseResult) {
  host().refresh_result = -1;
  EXPECT_EQ(meter.RefreshStatus(), 1);
}

TEST_P(Polling, TheFirstAnswerFillsMeasureAndAsksForTheEnergyBlock) {
  const auto before = record_bytes(meter.record);
  auto words = ramp(70, 0x0101, 0x0101);  // longer than the block: only 64 are taken
  EXPECT_EQ(answer_in(11, words), 1);
  EXPECT_EQ(meter.exchange_state, 12);
  EXPECT_THAT(ops(), ElementsAre("modbus_read_registers"));
  EXPECT_EQ(calls_named("modbus_read_registers")[0].args, (std::vector<long long>{5069, 8}));
  const auto after = record_bytes(meter.record);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(u16_at(after, RecordAt::measure_word(i)), words[i]) << "word " << i;
  // From the energy block to the end nothing may change, which shows that the six surplus words
  // did not spill over.
  EXPECT_TRUE(std::equal(after.begin() + RecordAt::energy, after.end(), before.begin() + RecordAt::energy));
}

TEST_P(Polling, TheSecondAnswerFillsEnergyAndCompletesTheRound) {
  const auto words = ramp(8, 0xA000, 3);
  EXPECT_EQ(answer_in(12, words), 0);
  EXPECT_EQ(meter.exchange_state, 12);
  const auto after = record_bytes(meter.record);
  for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(u16_at(after, RecordAt::energy_word(j)), words[j]);
  // 64 words of 2 bytes make 128, still zero because an energy answer leaves the measure block
  // alone.
  EXPECT_EQ(std::vector<unsigned char>(after.begin() + RecordAt::measure, after.begin() + RecordAt::energy),
            std::vector<unsigned char>(128, 0));
  EXPECT_EQ(calls_named("SendSP").size(), 1u);
  // still waiting in 12: a further answer completes again
  EXPECT_EQ(answer_in(12, words), 0);
  // One again, not two, because answer_in cleared the calls of the previous answer.
  EXPECT_EQ(calls_named("SendSP").size(), 1u);
}

TEST_P(Polling, AFullCycleReadsBothBlocksInOrder) {
  poll(ramp(64, 1000), ramp(8, 50));
  // The time is fetched before SendSP, and the threshold check and history come after it.
  EXPECT_THAT(ops(), ElementsAre("RefreshStatus", "modbus_read_registers", "modbus_read_registers", "get_ttime",
                                 "SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"));
  const auto sent = calls_named("SendSP")[0].bytes;
  EXPECT_EQ(u16_at(sent, RecordAt::measure_word(0)), 1000);
  EXPECT_EQ(u16_at(sent, RecordAt::measure_word(63)), 1063);
  EXPECT_EQ(u16_at(sent, RecordAt::energy_word(0)), 50);
  EXPECT_EQ(u16_at(sent, RecordAt::energy_word(7)), 57);
}

// A host may set exchange_state itself: an answer judged as a write's when no
// write was sent matches nothing, whatever its words.
TEST_P(Polling, AWriteAnswerWithNoWriteSentIsNotConfirmed) {
  // Each state is tried with 0 and with 0xFFFF, so neither value can pass for the word of a write
  // that was not sent.
  const std::pair<std::int32_t, std::vector<std::uint16_t>> answers[] = {
      {206, {0}}, {206, {0xFFFF}}, {210, {16, 0}}, {210, {16, 0xFFFF}}};
  for (const auto& [state, words] : answers) {
    // Set to 1 each time, so the 3 below has to come from this answer.
    meter.command_result = 1;
    EXPECT_EQ(answer_in(state, words), 0);
    EXPECT_EQ(meter.command_result, 3) << state << " " << words.back();
    EXPECT_THAT(ops(), ElementsAre("Reset"));
  }
}

TEST_P(Polling, AnswersInAnyOtherStateAreDropped) {
  meter.command_result = 3;
  for (std::int32_t state : {0, 310, 320, 801, -1, 13}) {
    const auto before = record_bytes(meter.record);
    // 64 words would fill the measure block, so it is the state and not the length that gets the
    // answer dropped.
    EXPECT_EQ(answer_in(state, ramp(64, 9)), 1) << state;
    EXPECT_EQ(meter.exchange_state, state);
    EXPECT_EQ(meter.command_result, 3);
    EXPECT_EQ(record_bytes(meter.record), before);
    EXPECT_TRUE(ops().empty());
  }
}

TEST_P(Polling, AFailedRequestPublishesNothing) {
  next_answer(ramp(64, 5));
  next_failure();
  {
    support::StdoutCapture printed;
    EXPECT_EQ(meter.RefreshStatus(), 1);
    // The measure answer returns 1 because another request follows; the failed energy request
    // returns 0 through the error hook.
    EXPECT_EQ(deliver(), (std::vector<int>{1, 0}));
    EXPECT_EQ(printed.text(), "SPModbus get error\n");
  }
  // The failure leaves the state at 12; the next RefreshStatus starts over from there.
  EXPECT_EQ(meter.exchange_state, 12);
  // nothing after the second request
  EXPECT_THAT(ops(), ElementsAre("RefreshStatus", "modbus_read_registers", "modbus_read_registers"));
  EXPECT_EQ(meter.data_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, Polling, deliveries(), delivery_param_name);

}  // namespace
