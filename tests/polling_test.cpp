// The polling cycle and the answer dispatcher's state table.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/meter_fixture.h"

namespace {

using ::testing::ElementsAre;

class Polling : public MeterTest {
 protected:
  int answer_in(std::int32_t state, const std::vector<std::uint16_t>& words) {
    meter.exchange_state = state;
    standin::clear_calls();
    return meter.complete_request(SPModbus::tab_holding_registers, words.data(),
                                  static_cast<unsigned int>(words.size()));
  }
};

TEST_F(Polling, ANewMeterHasItsDefaults) {
  EXPECT_EQ(meter.DeviceType(), "qrm710");
  EXPECT_EQ(meter.command_result, -1);
  EXPECT_EQ(meter.expected_value, -1);
  EXPECT_EQ(meter.baud_rate, 9600);
  EXPECT_EQ(meter.modbus_flag, 1);
  EXPECT_EQ(meter.b_mode, 1);
  EXPECT_EQ(meter.data_status, 0);
  EXPECT_TRUE(meter.snapshot.isNull());
  EXPECT_TRUE(meter.snapshot_time.is_not_a_date_time());
  EXPECT_EQ(record_bytes(meter.record), std::vector<unsigned char>(155, 0));
}

TEST_F(Polling, KeepsTheBaseBehavioursOfItsFamily) {
  EXPECT_EQ(meter.GetChildVDevice(7), nullptr);
  EXPECT_TRUE(meter.GetAllChildVDevices().empty());
  meter.controller_db_flag = true;
  EXPECT_TRUE(meter.UseControllerDb());
  meter.device_id = 77;
  EXPECT_EQ(meter.DataId(), 77u);
  EXPECT_EQ(meter.on_error(), 0);
  EXPECT_EQ(meter.on_error(), 0);
  EXPECT_TRUE(ops().empty());
}

TEST_F(Polling, RefreshStartsACycleFromAnyState) {
  for (std::int32_t state : {0, 11, 12, 206, 210, 310, 320, -5}) {
    meter.exchange_state = state;
    standin::clear_calls();
    EXPECT_EQ(meter.RefreshStatus(), 1);
    EXPECT_EQ(meter.exchange_state, 11);
    EXPECT_THAT(ops(), ElementsAre("RefreshStatus", "modbus_read_registers"));
    EXPECT_EQ(calls_named("modbus_read_registers")[0].args, (std::vector<long long>{5505, 64}));
  }
}

TEST_F(Polling, RefreshIgnoresTheBaseResult) {
  host().refresh_result = -1;
  EXPECT_EQ(meter.RefreshStatus(), 1);
}

TEST_F(Polling, TheFirstAnswerFillsMeasureAndAsksForTheEnergyBlock) {
  const auto before = record_bytes(meter.record);
  auto words = ramp(70, 0x0101, 0x0101);  // longer than the block: only 64 are taken
  EXPECT_EQ(answer_in(11, words), 1);
  EXPECT_EQ(meter.exchange_state, 12);
  EXPECT_THAT(ops(), ElementsAre("modbus_read_registers"));
  EXPECT_EQ(calls_named("modbus_read_registers")[0].args, (std::vector<long long>{5069, 8}));
  const auto after = record_bytes(meter.record);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(u16_at(after, 4 + 2 * i), words[i]) << "word " << i;
  EXPECT_TRUE(std::equal(after.begin() + 132, after.end(), before.begin() + 132));
}

TEST_F(Polling, TheSecondAnswerFillsEnergyAndCompletesTheRound) {
  const auto words = ramp(8, 0xA000, 3);
  EXPECT_EQ(answer_in(12, words), 0);
  EXPECT_EQ(meter.exchange_state, 12);
  const auto after = record_bytes(meter.record);
  for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(u16_at(after, 132 + 2 * j), words[j]);
  EXPECT_EQ(std::vector<unsigned char>(after.begin() + 4, after.begin() + 132), std::vector<unsigned char>(128, 0));
  EXPECT_EQ(calls_named("SendSP").size(), 1u);
  // still waiting in 12: a further answer completes again
  EXPECT_EQ(answer_in(12, words), 0);
  EXPECT_EQ(calls_named("SendSP").size(), 1u);
}

TEST_F(Polling, AFullCycleReadsBothBlocksInOrder) {
  poll(ramp(64, 1000), ramp(8, 50));
  EXPECT_THAT(ops(), ElementsAre("RefreshStatus", "modbus_read_registers", "modbus_read_registers", "get_ttime",
                                 "SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"));
  const auto sent = calls_named("SendSP")[0].bytes;
  EXPECT_EQ(u16_at(sent, 4), 1000);
  EXPECT_EQ(u16_at(sent, 130), 1063);
  EXPECT_EQ(u16_at(sent, 132), 50);
  EXPECT_EQ(u16_at(sent, 146), 57);
}

struct JudgeCase {
  std::int32_t state;
  std::int32_t expected_value;
  std::vector<std::uint16_t> words;
  std::int32_t status;
};

void PrintTo(const JudgeCase& c, std::ostream* os) {
  *os << "state " << c.state << " expecting " << c.expected_value << " -> " << c.status;
}

class Judging : public Polling, public ::testing::WithParamInterface<JudgeCase> {};

TEST_P(Judging, AWriteAnswerSetsTheStatusAndEndsTheExchange) {
  const JudgeCase& c = GetParam();
  meter.expected_value = c.expected_value;
  const auto before = record_bytes(meter.record);
  EXPECT_EQ(answer_in(c.state, c.words), 0);
  EXPECT_EQ(meter.command_result, c.status);
  EXPECT_EQ(meter.exchange_state, c.state);
  EXPECT_THAT(ops(), ElementsAre("Reset"));
  EXPECT_EQ(record_bytes(meter.record), before);
}

INSTANTIATE_TEST_SUITE_P(Writes, Judging,
                         ::testing::Values(JudgeCase{206, 1234, {1234, 0}, 1}, JudgeCase{206, 1234, {1235, 1234}, 3},
                                           JudgeCase{206, 65535, {65535}, 1}, JudgeCase{206, 0, {0}, 1},
                                           JudgeCase{210, 4, {16, 4}, 1}, JudgeCase{210, 4, {6, 4}, 3},
                                           JudgeCase{210, 4, {16, 3}, 3}, JudgeCase{210, 0, {16, 0}, 1}));

TEST_F(Polling, AnswersInAnyOtherStateAreDropped) {
  meter.command_result = 3;
  for (std::int32_t state : {0, 310, 320, 801, -1, 13}) {
    const auto before = record_bytes(meter.record);
    EXPECT_EQ(answer_in(state, ramp(64, 9)), 1) << state;
    EXPECT_EQ(meter.exchange_state, state);
    EXPECT_EQ(meter.command_result, 3);
    EXPECT_EQ(record_bytes(meter.record), before);
    EXPECT_TRUE(ops().empty());
  }
}

TEST_F(Polling, AFailedRequestPublishesNothing) {
  meter.RefreshStatus();
  standin::answer(meter, ramp(64, 5));
  standin::clear_calls();
  {
    support::StdoutCapture printed;
    EXPECT_EQ(standin::fail(meter), 0);
    EXPECT_EQ(printed.text(), "SPModbus get error\n");
  }
  EXPECT_EQ(meter.exchange_state, 12);
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(meter.data_status, 0);
}

}  // namespace
