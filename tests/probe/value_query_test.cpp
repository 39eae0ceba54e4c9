// SPDX-License-Identifier: Apache-2.0
// The value query the round lines report: asked of the driver again whenever
// its answer could differ (the host's fields or the second changed, or the
// second turned while the driver answered), and never reported from a query
// that answered other fields or another second.
#include <ctime>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/kvx_device.h"
#include "probe/value_query.h"

namespace {

// A device that answers as the driver does, from its host fields, and counts
// the queries; its clock is the test's.
std::time_t seconds[8];
int reads = 0;
std::time_t test_clock() { return seconds[reads++ % 8]; }

class CountingDevice : public KVXSPDevice {
 public:
  double Get_Value(unsigned int, const std::string&) const override {
    ++asked;
    if (data_status != 1) throw std::out_of_range("not ready");
    throw std::out_of_range("fresh at " + std::to_string(last_update.time_of_day().total_seconds()));
  }
  mutable int asked = 0;
};

void clock_reads(std::initializer_list<std::time_t> values) {
  reads = 0;
  int i = 0;
  for (const std::time_t value : values) seconds[i++] = value;
}

const boost::posix_time::ptime noon(boost::gregorian::date(2026, 12, 19), boost::posix_time::hours(12));

TEST(ValueQuery, AsksAgainWhenTheAnswerCouldDiffer) {
  CountingDevice device;
  ValueQuery query;
  clock_reads({100, 100, 100, 101, 101});
  EXPECT_EQ(query.answer(device, test_clock), "not ready");
  EXPECT_EQ(query.answer(device, test_clock), "not ready");  // same fields, same second
  EXPECT_EQ(device.asked, 1);
  EXPECT_EQ(query.answer(device, test_clock), "not ready");  // the next second
  EXPECT_EQ(device.asked, 2);

  // A round completed: new fields within the same second.
  clock_reads({101, 101});
  device.data_status = 1;
  device.last_update = noon;
  EXPECT_EQ(query.answer(device, test_clock), "fresh at 43200");
  EXPECT_EQ(device.asked, 3);
  device.last_update = noon + boost::posix_time::seconds(1);
  clock_reads({101, 101});
  EXPECT_EQ(query.answer(device, test_clock), "fresh at 43201");
  EXPECT_EQ(device.asked, 4);
}

TEST(ValueQuery, AnAnswerAcrossASecondIsNotKept) {
  CountingDevice device;
  ValueQuery query;
  // The second turns while the driver answers: the next query in the later
  // second asks again, as the driver may have read either.
  clock_reads({200, 201, 201, 201, 201});
  query.answer(device, test_clock);
  query.answer(device, test_clock);
  EXPECT_EQ(device.asked, 2);
  query.answer(device, test_clock);
  EXPECT_EQ(device.asked, 2);
}

}  // namespace
