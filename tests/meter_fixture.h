// A meter on the stand-in host, with helpers to drive it the way the host's
// Modbus master does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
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
class MeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::clear_calls();
    console_ = std::make_unique<support::StdoutCapture>();
  }
  void TearDown() override {
    const std::string printed = console_->release();
    if (HasFailure()) std::fwrite(printed.data(), 1, printed.size(), stdout);
  }

  // One polling round: the two blocks answered with the given words.
  void poll(const std::vector<std::uint16_t>& measure, const std::vector<std::uint16_t>& energy) {
    const support::RoundResults results = support::poll_round(meter, measure, energy);
    ASSERT_EQ(results.refresh, 1);
    ASSERT_EQ(results.measure, 1);
    ASSERT_EQ(results.energy, 0);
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
};
