// SPDX-License-Identifier: Apache-2.0
// Round completion: what a completed or adopted record goes through, in order.
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "tests/meter_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives whole rounds through the meter fixture and checks what completion does with the record:
// the order of host calls, the bytes sent and saved, the time stamp, the checks and the rule
// batch. Round and Triggers repeat their tests for each delivery, while Adoption loads a stored
// record with LoadFromCache and reaches the same completion without a request. The tests set the
// meter's fields or the host's results first, complete a round, then read the recorded calls.
class RoundFixture : public MeterTest {
 protected:
  // One complete round; returns what it printed.
  std::string complete() {
    // The capture must be in place before poll, because the completion prints while it runs.
    support::StdoutCapture out;
    poll();
    return out.text();
  }

  // Drops the three calls of the polling cycle and returns the rest. Calls pile up over rounds, so
  // this fits a test that has completed one round only.
  std::vector<std::string> round_ops() {
    std::vector<std::string> names = ops();
    // What the polling cycle itself asked for before the completion.
    const std::vector<std::string> cycle = {"RefreshStatus", "modbus_read_registers", "modbus_read_registers"};
    EXPECT_TRUE(std::equal(cycle.begin(), cycle.end(), names.begin()));
    return {names.begin() + cycle.size(), names.end()};
  }
};

using Round = EachDelivery<RoundFixture>;

TEST_P(Round, CallsTheHostInItsOrder) {
  meter.check_names = {"Ua", "Ub"};
  // Two names with values give two pairs of CheckAOReport and CheckThreshold, one name after the
  // other, before the single batch call.
  meter.check_values = {{"Ua", 230.0f}, {"Ub", 231.0f}};
  EXPECT_EQ(complete(), "rvSize is 0\n");
  EXPECT_THAT(round_ops(),
              ElementsAre("get_ttime", "SendSP", "Reset", "CheckAOReport", "CheckThreshold", "CheckAOReport",
                          "CheckThreshold", "DoBatchCheckThreshold", "SaveDeviceHistory"));
  EXPECT_EQ(meter.completion_mark, 1);
}

TEST_P(Round, PublishesAndStoresTheWholeRecordUnderItsDataId) {
  meter.device_id = 9;
  // The device id gets into the record through InitSetting, not through the round, so without this
  // call the first byte sent would not be 9.
  meter.InitSetting(Json::Value(Json::objectValue));
  complete();
  const auto sent = calls_named("SendSP");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].args, (std::vector<long long>{5156, 155, 0}));
  EXPECT_EQ(sent[0].bytes, record_bytes(meter.record));
  const auto saved = calls_named("SaveDeviceHistory");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].args, (std::vector<long long>{155}));
  EXPECT_EQ(saved[0].bytes, sent[0].bytes);
  EXPECT_EQ(sent[0].bytes[0], 9);
}

TEST_P(Round, StampsTheLocalTimeIntoLastUpdateAndTheRecord) {
  using namespace boost::posix_time;
  // Both readings count whole seconds, as the stamp does. A finer clock could read 10:00:00.7
  // before a stamp of 10:00:00 and fail the comparison.
  const ptime before = second_clock::local_time();
  complete();
  const ptime after = second_clock::local_time();
  EXPECT_EQ(meter.data_status, 1);
  EXPECT_LE(before, meter.last_update);
  EXPECT_LE(meter.last_update, after);
  EXPECT_EQ(meter.last_update.time_of_day().fractional_seconds(), 0);
  const ttime stamp = meter.record.update_time;
  const auto date = meter.last_update.date();
  EXPECT_EQ(stamp.year, date.year());
  EXPECT_EQ(stamp.month, date.month().as_number());
  EXPECT_EQ(stamp.day, date.day().as_number());
  EXPECT_EQ(stamp.hour, meter.last_update.time_of_day().hours());
  EXPECT_EQ(stamp.minute, meter.last_update.time_of_day().minutes());
  EXPECT_EQ(stamp.second, meter.last_update.time_of_day().seconds());
}

// Readiness the host marked itself is the host's: a round turns only 0 into
// 1, and a device the host marked with another value still answers not ready.
TEST_P(Round, LeavesAReadinessMarkTheHostSetAsItIs) {
  meter.data_status = 2;
  complete();
  EXPECT_EQ(meter.data_status, 2);
  EXPECT_EQ(calls_named("SendSP").size(), 1u);
  try {
    meter.Get_Value(0, "A相电压");
    ADD_FAILURE() << "returned a value";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), qrm710::value_not_ready);
  }
}

TEST_P(Round, ChecksEveryListedNameThatHasAValueAndSkipsTheRest) {
  // P is listed twice and checked twice: the list is walked as it stands, duplicates included.
  meter.check_names = {"P", "missing", "P"};
  meter.check_values = {{"P", 1.5f}};
  complete();
  const auto reports = calls_named("CheckAOReport");
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& call : reports) {
    EXPECT_EQ(call.name, "P");
    // 1.5 has an exact float form, so it can be compared for equality after widening.
    EXPECT_EQ(call.number, 1.5);
  }
  const auto thresholds = calls_named("CheckThreshold");
  ASSERT_EQ(thresholds.size(), 2u);
  EXPECT_EQ(thresholds[0].condition, "");
  EXPECT_EQ(thresholds[0].args, (std::vector<long long>{1}));
  // Looking for a value must not create one: operator[] on a map would leave an entry for the
  // missing name behind.
  EXPECT_EQ(meter.check_values.count("missing"), 0u);
}

// One row: what CheckAOReport answers for the name a, what the batch check answers, and the mark
// expected after the round, which is true when either answer is.
struct TriggerCase {
  bool report;
  bool batch;
  bool triggered;
};

void PrintTo(const TriggerCase& c, std::ostream* os) { *os << "report " << c.report << " batch " << c.batch; }

using Triggers = EachDeliveryAndRow<RoundFixture, TriggerCase>;

TEST_P(Triggers, AnyTrueCheckMarksTheRoundAndTheMarkStartsClear) {
  meter.check_names = {"a", "b"};
  meter.check_values = {{"a", 1.0f}, {"b", 2.0f}};
  host().ao_report = {{"a", row().report}};
  host().batch_result = row().batch;
  meter.check_triggered = true;  // a previous round's mark does not carry over
  complete();
  // With report true and batch false, the mark set by a must survive the later false answer, so
  // the answers are combined and the last one does not win.
  EXPECT_EQ(meter.check_triggered, row().triggered);
  // a true report does not stop the other names' checks
  EXPECT_EQ(calls_named("CheckAOReport").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, Triggers,
    ::testing::Combine(deliveries(), ::testing::Values(TriggerCase{false, false, false}, TriggerCase{true, false, true},
                                                       TriggerCase{false, true, true}, TriggerCase{true, true, true})),
    delivery_row_name<TriggerCase>);

TEST_P(Round, LogsTheBatchSizeThenHandsTheBatchOverAndEmptiesIt) {
  meter.rule_batch.resize(3);
  meter.rule_batch[1].name = "rule";
  EXPECT_EQ(complete(), "rvSize is 3\n");
  const auto batch = calls_named("DoBatchCheckThreshold");
  ASSERT_EQ(batch.size(), 1u);
  // The batch is empty again once the round is over, so its size at the time of the call is read
  // from the recorded argument.
  EXPECT_EQ(batch[0].args, (std::vector<long long>{3}));
  EXPECT_TRUE(meter.rule_batch.empty());
  // An empty batch is still handed over, which makes the second call counted below.
  EXPECT_EQ(complete(), "rvSize is 0\n");
  EXPECT_EQ(calls_named("DoBatchCheckThreshold").size(), 2u);
}

TEST_P(Round, AHostFailureEndsTheRoundAtThatStep) {
  meter.rule_batch.resize(2);
  host().throw_on = {"DoBatchCheckThreshold"};
  // The capture sits outside the statement that throws; complete would lose the printed text when
  // the exception passed through it.
  support::StdoutCapture out;
  // Answers are queued in the order of the two reads: 64 measure words, then 8 energy words.
  next_answer(ramp(64, 1));
  next_answer(ramp(8, 1));
  EXPECT_THROW(
      {
        meter.RefreshStatus();
        deliver();
      },
      std::runtime_error);
  EXPECT_EQ(calls_named("SendSP").size(), 1u);
  EXPECT_TRUE(calls_named("SaveDeviceHistory").empty());
  // The batch is emptied only after the batch call returns, so a throw there leaves both rules in
  // place. The send came earlier and stands, while the save comes later and is not reached.
  EXPECT_EQ(meter.rule_batch.size(), 2u);
  EXPECT_THAT(out.text(), HasSubstr("rvSize is 2"));
}

INSTANTIATE_TEST_SUITE_P(Deliveries, Round, deliveries(), delivery_param_name);

// Adoption makes no request: one delivery is enough.
class Adoption : public RoundFixture {
 protected:
  // Derives each byte from its index so that a misplaced byte shows: index 0 gives 3, index 1
  // gives 10, index 36 gives 255 and index 37 wraps to 6. No value repeats within 155 bytes.
  std::vector<unsigned char> stored(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    return bytes;
  }
};

TEST_F(Adoption, RefusesAStoredRecordOfAnyOtherSize) {
  // 154 and 156 lie on either side of the one accepted size, 155; 0 is the empty record, whose
  // data() may be null.
  for (std::size_t size : {0u, 154u, 156u}) {
    const auto bytes = stored(size);
    EXPECT_EQ(meter.LoadFromCache(bytes.data(), static_cast<int>(size)), 0) << size;
    EXPECT_EQ(meter.LoadFromCache(std::string(bytes.begin(), bytes.end())), 0) << size;
  }
  EXPECT_EQ(meter.data_status, 0);
  // The record is still all zeros, so the size is checked before a byte is copied.
  EXPECT_EQ(record_bytes(meter.record), std::vector<unsigned char>(155, 0));
  EXPECT_TRUE(ops().empty());
}

TEST_F(Adoption, AdoptsAWholeRecordAndCompletesARoundWithIt) {
  // The stored id starts with bytes 3, 10, 17, 24 and so differs from 1; the comparison below
  // would fail if adoption wrote the device's own id into the record.
  meter.device_id = 1;
  const auto bytes = stored(155);
  support::StdoutCapture out;
  EXPECT_EQ(meter.LoadFromCache(bytes.data(), 155), 1);
  EXPECT_EQ(out.text(), "rvSize is 0\n");
  EXPECT_EQ(meter.data_status, 1);
  const auto now = record_bytes(meter.record);
  // everything but the calendar stamp is as stored, the stored id included
  EXPECT_EQ(std::vector<unsigned char>(now.begin(), now.begin() + RecordAt::update_time),
            std::vector<unsigned char>(bytes.begin(), bytes.begin() + RecordAt::update_time));
  EXPECT_EQ(meter.record.update_time.year, meter.last_update.date().year());
  // No names are listed here, so the per-name checks are absent, yet the batch call is still made.
  EXPECT_THAT(ops(), ElementsAre("get_ttime", "SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"));
  EXPECT_EQ(calls_named("SendSP")[0].bytes, now);
}

TEST_F(Adoption, TheTextFormAdoptsTheSameBytes) {
  const auto bytes = stored(155);
  EXPECT_EQ(meter.LoadFromCache(std::string(bytes.begin(), bytes.end())), 1);
  // Byte 100 is 703 - 512 = 191, above 127, so it also shows that passing through char keeps the
  // value.
  EXPECT_EQ(record_bytes(meter.record)[100], bytes[100]);
  EXPECT_EQ(calls_named("SendSP").size(), 1u);
}

}  // namespace
