// SPDX-License-Identifier: Apache-2.0
// A meter on the host runtime with the test recorder, and helpers to drive it
// the way the host's Modbus master does, under either delivery of answers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "meter/qrm710.h"
#include "standin/standin.h"
#include "tests/support/record_layout.h"
#include "tests/support/rounds.h"
#include "tests/support/stdout_capture.h"

// Register words with a value per word: word i is first + i * step.
inline std::vector<std::uint16_t> ramp(std::size_t count, std::uint16_t first, std::uint16_t step = 1) {
  std::vector<std::uint16_t> words(count);
  for (std::size_t i = 0; i < count; ++i) words[i] = static_cast<std::uint16_t>(first + i * step);
  return words;
}

inline std::vector<unsigned char> record_bytes(const QRM710_Data_t& record) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  return {bytes, bytes + sizeof record};
}

inline std::uint16_t u16_at(const std::vector<unsigned char>& bytes, std::size_t offset) {
  std::uint16_t word;
  std::memcpy(&word, bytes.data() + offset, sizeof word);
  return word;
}

// What the driver prints while a test runs (a round's "rvSize is" line, a
// failed request's error line) is kept out of the test's output, and shown
// with the test's own messages if it fails.
//
// Answers reach the meter as the test's delivery says: queued (handed over by
// deliver() after the request call has returned) or inside the request call
// (lined up beforehand, handed over re-entrantly before the driver's call
// returns). A test that lines up its answers with next_answer() and then
// calls deliver() reads the same under both; EachDelivery runs it under both.
class MeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::clear_calls();
    console_ = std::make_unique<support::StdoutCapture>();
    if (chosen_delivery() == support::Delivery::inside) inside_ = std::make_unique<support::InsideMaster>(meter);
  }
  void TearDown() override {
    inside_.reset();
    const std::string printed = console_->release();
    if (HasFailure()) std::fwrite(printed.data(), 1, printed.size(), stdout);
  }

  // Queued unless the suite runs under each delivery.
  virtual support::Delivery chosen_delivery() const { return support::Delivery::queued; }

  // The answer to the meter's next request, or its failure, in the order the
  // requests will come.
  void next_answer(std::vector<std::uint16_t> words) {
    if (inside_)
      inside_->line_up(std::move(words));
    else
      queued_.push_back({std::move(words), false});
  }
  void next_failure() {
    if (inside_)
      inside_->line_up_failure();
    else
      queued_.push_back({{}, true});
  }
  // Queued: hands the answers lined up to the requests made meanwhile. Under
  // either delivery, returns what process_payload (or on_error) returned for
  // each answer handed over since the last call.
  std::vector<int> deliver() {
    std::vector<int> results;
    if (inside_) {
      results.swap(inside_->results);
      return results;
    }
    for (const support::InsideMaster::Answer& a : queued_)
      results.push_back(a.fails ? standin::fail(meter) : standin::answer(meter, a.words));
    queued_.clear();
    return results;
  }

  // One polling round: the two blocks answered with the given words.
  void poll(const std::vector<std::uint16_t>& measure, const std::vector<std::uint16_t>& energy) {
    next_answer(measure);
    next_answer(energy);
    ASSERT_EQ(meter.RefreshStatus(), 1);
    ASSERT_EQ(deliver(), (std::vector<int>{1, 0}));
  }

  void poll() { poll(ramp(64, 100), ramp(8, 0)); }

  std::vector<std::string> ops() const { return standin::ops(meter); }

  std::vector<standin::Call> calls_named(const std::string& op) const {
    std::vector<standin::Call> found;
    for (const standin::Call& call : standin::calls(meter))
      if (call.op == op) found.push_back(call);
    return found;
  }

  int control(int code, const void* in, int in_len, void* out, int out_len, int& out_size) {
    return meter.DeviceIoControl(code, in, in_len, out, out_len, out_size);
  }

  std::int32_t status() {
    std::int32_t value = 0;
    int size = -1;
    EXPECT_EQ(meter.DeviceIoControl(0, nullptr, 0, &value, sizeof value, size), 0);
    EXPECT_EQ(size, 4);
    return value;
  }

  standin::Host& host() { return standin::context(meter); }

  QRM710 meter;

 private:
  std::unique_ptr<support::StdoutCapture> console_;
  std::vector<support::InsideMaster::Answer> queued_;
  // Declared after the meter: detached before the meter goes.
  std::unique_ptr<support::InsideMaster> inside_;
};

inline auto deliveries() { return ::testing::Values(support::Delivery::queued, support::Delivery::inside); }

inline std::string delivery_param_name(const ::testing::TestParamInfo<support::Delivery>& info) {
  return support::delivery_name(info.param);
}

template <typename Row>
std::string delivery_row_name(const ::testing::TestParamInfo<std::tuple<support::Delivery, Row>>& info) {
  return std::string(support::delivery_name(std::get<0>(info.param))) + "_" + std::to_string(info.index);
}

// A suite under both deliveries: TEST_P, instantiated with
// INSTANTIATE_TEST_SUITE_P(Deliveries, Suite, deliveries(), delivery_param_name).
template <typename Fixture>
class EachDelivery : public Fixture, public ::testing::WithParamInterface<support::Delivery> {
 protected:
  support::Delivery chosen_delivery() const override { return this->GetParam(); }
};

// A table of cases under both deliveries: the parameter is (delivery, row),
// instantiated with ::testing::Combine(deliveries(), ::testing::Values(rows...))
// and delivery_row_name<Row>.
template <typename Fixture, typename Row>
class EachDeliveryAndRow : public Fixture, public ::testing::WithParamInterface<std::tuple<support::Delivery, Row>> {
 protected:
  support::Delivery chosen_delivery() const override { return std::get<0>(this->GetParam()); }
  const Row& row() const { return std::get<1>(this->GetParam()); }
};
