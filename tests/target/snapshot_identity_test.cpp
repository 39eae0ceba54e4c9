// SPDX-License-Identifier: Apache-2.0
// The 801 text against the JsonCpp and libc of the processor it runs on:
// rounds at the edges of the registers, then every value a 16-bit register
// and the energy counters' edges can give, written into the snapshot through
// the 803 address, each text compared with FastWriter's byte for byte. The
// writer's own number formatting must agree with the target's printf, so the
// fast path has to be the one that served.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/writer.h>

#include "tests/meter_fixture.h"
#include "tests/support/register_oracle.h"

namespace {

class TargetIdentity : public MeterTest {
 protected:
  Json::Value& value() {
    Json::Value* address = nullptr;
    int size = -1;
    EXPECT_EQ(control(803, nullptr, 0, &address, sizeof address, size), 0);
    return *address;
  }

  // Into an odd address, as a client's buffer may be.
  void expect_library_text(const std::string& what) {
    std::vector<char> out(8193);
    int size = -1;
    ASSERT_EQ(control(801, nullptr, 0, out.data() + 1, 8192, size), 0) << what;
    ASSERT_EQ(std::string(out.data() + 1, static_cast<std::size_t>(size)), Json::FastWriter().write(value())) << what;
    ASSERT_EQ(meter.snapshot_writer.path(), SnapshotWriter::Path::fast) << what;
    ++texts;
  }

  int texts = 0;
};

struct Round {
  const char* what;
  std::uint16_t measure;  // every measure word
  std::vector<std::uint16_t> energy;
};

TEST_F(TargetIdentity, RoundsAtTheEdgesOfTheRegisters) {
  const std::vector<Round> rounds = {
      {"zero", 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"65535 everywhere", 65535, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
      {"2^24 + 1 tenths, the most negative, -0.1, the largest",
       1,
       {0x0100, 1, 0x8000, 0, 0xFFFF, 0xFFFF, 0x7FFF, 0xFFFF}},
      {"a meter's values", 2301, {0x0012, 0x3456, 0, 0x0789, 0x0003, 0xABCD, 0, 0x0042}},
  };
  for (const Round& r : rounds) {
    poll(std::vector<std::uint16_t>(64, r.measure), r.energy);
    expect_library_text(r.what);
  }
}

// A value for every member but the update time in each text.
TEST_F(TargetIdentity, EveryRegisterValueAndEnergyEdgeThrough803) {
  std::vector<double> values;
  for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
    values.push_back(static_cast<float>(raw));
    values.push_back(static_cast<float>(raw) / 1000.0f);
  }
  for (std::int64_t edge :
       {std::int64_t{-2147483648}, std::int64_t{0}, std::int64_t{1} << 24, std::int64_t{2147483647}})
    for (std::int64_t d = -40; d <= 40; ++d)
      if (edge + d >= -2147483648LL && edge + d <= 2147483647LL) values.push_back(static_cast<double>(edge + d) / 10);
  for (double edge :
       {-0.0, 0.1, 1e-7, 1e17, 9007199254740993.0, 123456789012345678.0, std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()})
    values.push_back(edge);

  poll();
  std::vector<std::string> keys;
  for (const std::string& key : value().getMemberNames())
    if (key != oracle::update_time().key) keys.push_back(key);
  ASSERT_EQ(keys.size(), oracle::registers().size());
  for (std::size_t first = 0; first < values.size(); first += keys.size()) {
    for (std::size_t k = 0; k < keys.size(); ++k) value()[keys[k]] = values[(first + k) % values.size()];
    expect_library_text("values from " + std::to_string(first));
  }
  // On standard error, as the other "[target]" lines: standard output is the
  // driver's while a meter test runs.
  std::fprintf(stderr, "[target] 801 texts identical to FastWriter: %d, over %zu values\n", texts, values.size());
}

}  // namespace
