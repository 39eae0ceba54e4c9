// SPDX-License-Identifier: Apache-2.0
// An exchange the monitor heard, as the probe tells it: the line a person
// reads, the --json object (which must parse, with the members scripts key
// on) and the --csv row (one field a column).
#include <gtest/gtest.h>
#include <json/reader.h>

#include <cmath>
#include <memory>
#include <string>

#include "probe/exchange_text.h"

namespace {

using monitor::Exchange;
using monitor::Status;

// Checks the three renderings of a monitored exchange against one table. Small builders make the
// exchanges, most of them by starting from read_of or another builder and changing a few fields;
// the table pairs each builder with its expected line, status and exception code. The main test
// renders each case as a line, a JSON object and a CSV row, and compares the JSON members with the
// exchange itself. This fixed time is passed to the renderers, so the output does not depend on
// the clock.
const std::string at = "2026-12-19T07:00:00.123+01:00";

// Function 3 is the default here; builders for writes replace it. No latency is set, so a case
// that wants one must set has_latency as well as the value.
Exchange read_of(int unit, int address, int count, Status status) {
  Exchange e;
  e.has_request = true;
  e.unit = unit;
  e.function = 3;
  e.address = address;
  e.count = count;
  e.status = status;
  return e;
}

Exchange answered_read() {
  Exchange e = read_of(7, 5505, 64, Status::answered);
  e.has_latency = true;
  // Shown as 12.3 ms: the text and the JSON keep one decimal.
  e.latency_us = 12345;
  return e;
}

Exchange refused() {
  Exchange e = read_of(7, 5069, 8, Status::exception);
  e.exception = 2;
  e.has_latency = true;
  e.latency_us = 900;
  return e;
}

Exchange unanswered() {
  Exchange e = read_of(9, 5505, 64, Status::no_answer);
  e.detail = "nothing within 1000 ms";
  return e;
}

// For function 6 the count field carries the value written, so the 3 here appears as "value 3" in
// the line.
Exchange single_write() {
  Exchange e = read_of(7, 5520, 3, Status::answered);
  e.function = 6;
  return e;
}

Exchange bad_echo() {
  Exchange e = single_write();
  e.status = Status::garbled;
  e.detail = "the echo differs from the request";
  return e;
}

Exchange run_write() {
  Exchange e = read_of(7, 5521, 2, Status::answered);
  e.function = 16;
  // Includes the largest 16-bit value, which must print as 65535 and not as a negative number.
  e.written = {1, 65535};
  return e;
}

// has_request stays unset, so the line names no address or count and the JSON leaves both null.
Exchange stray_bytes() {
  Exchange e;
  e.unit = 200;
  e.function = 0;
  e.status = Status::crc_error;
  // The comma and the quotes would break JSON if copied unescaped; the line for a person shows
  // them as they are.
  e.detail = "noise, \"quoted\"";
  return e;
}

Exchange paused_answer() {
  Exchange e = answered_read();
  e.paused = true;
  return e;
}

struct Case {
  const char* name;
  // A function pointer, so the loop builds a fresh exchange for each case.
  Exchange (*make)();
  const char* line;  // after the time
  const char* status;
  int exception;  // 0: no member
};

const Case cases[] = {
    {"answered read", answered_read,
     "slave 7 read holding registers, address 5505, count 64: answered, latency 12.3 ms", "answered", 0},
    {"exception", refused,
     "slave 7 read holding registers, address 5069, count 8: exception 2, illegal data address: the server has no "
     "such address, or not all of the run, latency 0.9 ms",
     "exception", 2},
    {"no answer", unanswered,
     "slave 9 read holding registers, address 5505, count 64: no answer (nothing within 1000 ms)", "no_answer", 0},
    {"single write", single_write,
     "slave 7 write single register, address 5520, value 3: answered, the echo repeats the request", "answered", 0},
    {"bad echo", bad_echo,
     "slave 7 write single register, address 5520, value 3: garbled (the echo differs from the request)", "garbled", 0},
    {"run write", run_write,
     "slave 7 write multiple registers, address 5521, count 2 = 1, 65535: answered, the answer names its run",
     "answered", 0},
    {"stray bytes", stray_bytes, "slave 200 function 0 without a request heard: CRC error (noise, \"quoted\")",
     "crc_error", 0},
    {"paused", paused_answer,
     "slave 7 read holding registers, address 5505, count 64: answered, latency 12.3 ms; a pause inside a frame "
     "longer than 1.5 characters",
     "answered", 0},
};

Json::Value parsed(const std::string& text) {
  Json::CharReaderBuilder builder;
  // newCharReader hands over ownership, so the reader goes straight into a unique_ptr.
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string error;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &error)) << text << ": " << error;
  return value;
}

TEST(ExchangeText, EachExchangeAsALineAJsonObjectAndACsvRow) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = c.make();
    EXPECT_EQ(exchange_line(at, e), at + " " + c.line);

    const std::string json = exchange_json(at, e);
    EXPECT_EQ(json.find('\n'), std::string::npos) << "one object a line";
    // Must stay const: the const operator[] returns null for a missing member, whereas the other
    // one would insert it and make the isMember checks below pass or fail wrongly.
    const Json::Value object = parsed(json);
    EXPECT_EQ(object["time"].asString(), at);
    EXPECT_EQ(object["kind"].asString(), "exchange");
    EXPECT_EQ(object["unit"].asInt(), e.unit);
    EXPECT_EQ(object["function"].asInt(), e.function);
    EXPECT_EQ(object["status"].asString(), c.status);
    // A null member and a missing one both satisfy this check.
    EXPECT_EQ(object["address"].isNull(), !e.has_request);
    EXPECT_EQ(object["count"].isNull(), !e.has_request);
    if (e.has_request) {
      EXPECT_EQ(object["address"].asInt(), e.address);
      EXPECT_EQ(object["count"].asInt(), e.count);
    }
    EXPECT_EQ(object.isMember("exception"), c.exception != 0);
    if (c.exception != 0) {
      EXPECT_EQ(object["exception"].asInt(), c.exception);
    }
    EXPECT_EQ(object["latency_ms"].isNull(), !e.has_latency);
    if (e.has_latency) {
      // Rounded to tenths of a millisecond: 12345 / 100.0 is 123.45, which rounds to 123 and gives
      // 12.3; 900 gives 0.9.
      EXPECT_DOUBLE_EQ(object["latency_ms"].asDouble(), std::round(e.latency_us / 100.0) / 10.0);
    }
    EXPECT_EQ(object["paused"].asBool(), e.paused);
    EXPECT_EQ(object.isMember("detail"), !e.detail.empty());
    if (!e.detail.empty()) {
      EXPECT_EQ(object["detail"].asString(), e.detail);
    }
    EXPECT_EQ(object.isMember("written"), !e.written.empty());

    const std::vector<std::string> fields = exchange_fields(at, e);
    // Fatal on a mismatch, because the checks below index into the row.
    ASSERT_EQ(fields.size(), exchange_columns().size());
    EXPECT_EQ(fields[5], c.status);
    // A case without an exception leaves the column empty instead of writing 0.
    EXPECT_EQ(fields[6], c.exception != 0 ? std::to_string(c.exception) : "");
  }
}

TEST(ExchangeText, RunWritesOfManyWordsAreShortened) {
  Exchange e = run_write();
  // Twenty words of 7, with count kept equal to the number of words. The line shows the first
  // eight and then the total.
  e.written.assign(20, 7);
  e.count = 20;
  const std::string line = exchange_line(at, e);
  EXPECT_NE(line.find("7, 7, 7, 7, 7, 7, 7, 7, ... (20 in all)"), std::string::npos) << line;
  EXPECT_EQ(parsed(exchange_json(at, e))["written"].size(), 20u) << "the JSON keeps every word";
}

}  // namespace
