// SPDX-License-Identifier: Apache-2.0
// The CSV log and the time it carries: RFC 4180 fields, a header once, rows
// on disk as each round ends, appending only under the same header, a row a
// lost plug cut off kept apart, files that are not regular refused at once;
// ISO 8601 local time with milliseconds and the offset, whatever the zone.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "probe/csv_log.h"
#include "probe/local_time.h"
#include "probe/snapshot_fields.h"
#include "probe/snapshot_keys.h"
#include "tests/support/temp_dir.h"

namespace {

class Csv : public ::testing::Test {
 protected:
  support::TempDir temp_{"csv"};
  const std::string& dir_ = temp_.dir();
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

const std::vector<std::string> ids = {"phase_a_voltage", "frequency"};

CsvRow completed(long long round, std::string a, std::string f) {
  return {"2026-12-18T19:58:58.123+01:00", "unit 1", round, "completed", "", {std::move(a), std::move(f)}};
}

TEST(CsvField, QuotedWhereRfc4180AsksForIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"232", "232"},
      {"", ""},
      {"-0.1", "-0.1"},
      {"A相电压", "A相电压"},
      {"read 64 at 5505: no answer, then", "\"read 64 at 5505: no answer, then\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" padded", "\" padded\""},
  };
  for (const auto& [text, field] : cases) EXPECT_EQ(csv_field(text), field) << text;
}

TEST_F(Csv, HeaderOnceThenEachRowOnDiskAsItIsWritten) {
  CsvLog log(path("site.csv"), ids);
  std::string error;
  ASSERT_TRUE(log.open(error)) << error;
  EXPECT_EQ(contents(path("site.csv")), "time,meter,round,status,reason,phase_a_voltage,frequency\r\n");
  ASSERT_TRUE(log.write(completed(1, "232", "50"), error)) << error;
  EXPECT_EQ(contents(path("site.csv")),
            "time,meter,round,status,reason,phase_a_voltage,frequency\r\n"
            "2026-12-18T19:58:58.123+01:00,unit 1,1,completed,,232,50\r\n");
  ASSERT_TRUE(log.write({"t", "unit 1", 2, "failed", "read 64 at 5505: no answer within 1000 ms", {}}, error));
  EXPECT_NE(contents(path("site.csv")).find("t,unit 1,2,failed,read 64 at 5505: no answer within 1000 ms,,\r\n"),
            std::string::npos);
}

TEST_F(Csv, AppendsUnderTheSameHeaderOnlyAndKeepsACutRowApart) {
  {
    CsvLog log(path("site.csv"), ids);
    std::string error;
    ASSERT_TRUE(log.open(error)) << error;
    ASSERT_TRUE(log.write(completed(1, "232", "50"), error));
  }
  // The plug was pulled in the middle of a row.
  { std::ofstream(path("site.csv"), std::ios::app | std::ios::binary) << "2026-12-18T19:59"; }
  {
    CsvLog log(path("site.csv"), ids);
    std::string error;
    ASSERT_TRUE(log.open(error)) << error;
    ASSERT_TRUE(log.write(completed(1, "231", "49.9"), error));
  }
  EXPECT_EQ(contents(path("site.csv")),
            "time,meter,round,status,reason,phase_a_voltage,frequency\r\n"
            "2026-12-18T19:58:58.123+01:00,unit 1,1,completed,,232,50\r\n"
            "2026-12-18T19:59\r\n"
            "2026-12-18T19:58:58.123+01:00,unit 1,1,completed,,231,49.9\r\n");
  const std::string before = contents(path("site.csv"));
  CsvLog other(path("site.csv"), {"phase_a_voltage"});
  std::string error;
  EXPECT_FALSE(other.open(error));
  EXPECT_NE(error.find("holds other columns"), std::string::npos) << error;
  EXPECT_EQ(contents(path("site.csv")), before);
}

// Never waited on, never written into a device or through a link.
TEST_F(Csv, WhatIsNotARegularFileIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
  // A link planted at the name, to a log of the right columns: never followed.
  const std::string header = "time,meter,round,status,reason,phase_a_voltage,frequency\r\n";
  { std::ofstream(path("target.csv"), std::ios::binary) << header; }
  ASSERT_EQ(symlink(path("target.csv").c_str(), path("link.csv").c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {path("link.csv"), "is a symbolic link, which is never followed"},
      {path("fifo"), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {path("folder"), "not a regular file"},
      {path("missing/site.csv"), "No such file or directory"},
  };
  for (const auto& [file, why] : cases) {
    CsvLog log(file, ids);
    std::string error;
    EXPECT_FALSE(log.open(error)) << file;
    EXPECT_NE(error.find(why), std::string::npos) << error;
  }
  EXPECT_EQ(contents(path("target.csv")), header);
}

// The columns are the driver's members in its order, and a field is the 801
// text's own: digits a double would print otherwise kept, text unquoted and
// unescaped, an absent member empty.
TEST(SnapshotFields, TheDriversOwnDigitsInItsOrder) {
  const std::vector<std::string> columns = snapshot_ids();
  ASSERT_EQ(columns.size(), std::size(snapshot_keys));
  EXPECT_EQ(columns.front(), "phase_a_voltage");
  EXPECT_EQ(columns.back(), "update_time");
  const auto at = [&columns](const std::string& id) {
    return static_cast<std::size_t>(std::find(columns.begin(), columns.end(), id) - columns.begin());
  };
  // Keys as the driver escapes them: A相电压, 正向有功电能, 频率, 更新时间.
  const std::string text =
      "{\"A\\u76f8\\u7535\\u538b\":232.0,\"\\u6b63\\u5411\\u6709\\u529f\\u7535\\u80fd\":6552.8999999999996,"
      "\"\\u9891\\u7387\":5e1,\"\\u66f4\\u65b0\\u65f6\\u95f4\":\"2026-12-19 1:14:16\",\"unknown\":1}\n";
  const std::vector<std::string> fields = snapshot_fields(text);
  ASSERT_EQ(fields.size(), columns.size());
  EXPECT_EQ(fields[at("phase_a_voltage")], "232.0");
  EXPECT_EQ(fields[at("forward_active_energy")], "6552.8999999999996");
  EXPECT_EQ(fields[at("frequency")], "5e1");
  EXPECT_EQ(fields[at("update_time")], "2026-12-19 1:14:16");
  EXPECT_EQ(fields[at("phase_b_voltage")], "");
  for (const char* broken : {"", "not json", "[1, 2]", "{\"A\\u76f8\\u7535\\u538b\": 2", "null"})
    EXPECT_EQ(snapshot_fields(broken), std::vector<std::string>(columns.size())) << broken;
}

// Zones given as POSIX rules (no zone database needed): east, west, half hours.
TEST(IsoTime, LocalTimeWithMillisecondsAndItsOffset) {
  const char* before = std::getenv("TZ");
  const std::string saved = before != nullptr ? before : "";
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797620338123LL)) +
                    std::chrono::microseconds(999);
  const std::pair<const char*, const char*> cases[] = {
      {"UTC0", "2026-12-18T18:58:58.123+00:00"},
      {"CET-1", "2026-12-18T19:58:58.123+01:00"},
      {"IST-5:30", "2026-12-19T00:28:58.123+05:30"},
      {"NST3:30", "2026-12-18T15:28:58.123-03:30"},
  };
  for (const auto& [zone, text] : cases) {
    setenv("TZ", zone, 1);
    tzset();
    EXPECT_EQ(iso_time(when), text) << zone;
  }
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(iso_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))),
            "1969-12-31T23:59:59.999+00:00");
  if (before != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
