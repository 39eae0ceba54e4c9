// SPDX-License-Identifier: Apache-2.0
// --read's ADDR[:COUNT]: one Modbus read, 1 to 125 registers, none past
// 65535; the edges on both sides.
#include <string>

#include <gtest/gtest.h>

#include "probe/options.h"
#include "probe/register_view.h"

namespace {

// The address doubles as the verdict: from 0 up, the text must parse to this address and count;
// below 0 it must be refused, and count is not looked at.
struct ReadCase {
  const char* text;
  int address;  // -1: refused
  int count;
  const char* refusal;  // a part of the message
};

// The last register read is address + count - 1: 65411:125 ends at 65535 and is taken, 65412:125
// would end at 65536 and is refused.
constexpr ReadCase read_cases[] = {
    {"5505", 5505, 1, ""},
    {"0x1581:6", 5505, 6, ""},
    {"0", 0, 1, ""},
    {"65535", 65535, 1, ""},
    {"65535:1", 65535, 1, ""},
    {"65411:125", 65411, 125, ""},
    {"0:125", 0, 125, ""},
    {"65535:2", -1, 0, "run past the last address, 65535"},
    {"65412:125", -1, 0, "run past the last address, 65535"},
    {"0:126", -1, 0, "one Modbus read takes 1 to 125"},
    {"5505:0", -1, 0, "one Modbus read takes 1 to 125"},
    {"65536", -1, 0, "--read"},
    {"-1", -1, 0, "--read"},
    {"5505:", -1, 0, "--read"},
    {"", -1, 0, "--read"},
};

TEST(ReadOption, TakesEveryRunWithinTheAddressesAndNoOther) {
  for (const ReadCase& c : read_cases) {
    SCOPED_TRACE(std::string("--read ") + c.text);
    // No row expects -7, so a parse that returns without setting both outputs fails the
    // comparisons below.
    int address = -7;
    int count = -7;
    if (c.address >= 0) {
      EXPECT_NO_THROW(parse_read("--read", c.text, address, count));
      EXPECT_EQ(address, c.address);
      EXPECT_EQ(count, c.count);
      continue;
    }
    // Caught by hand because the message is checked too; an exception of another type is not
    // caught here and fails the test.
    try {
      parse_read("--read", c.text, address, count);
      ADD_FAILURE() << "accepted: " << address << ":" << count;
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

TEST(RegisterView, TheLastAddressIsShownAsItself) {
  const RegisterRun run{1, false, 65535, {0xFFFF}};
  const std::string table = register_table(run);
  EXPECT_NE(table.find("read 1 holding register at 65535 from unit 1:\n"), std::string::npos) << table;
  // The same 16 bits are shown unsigned and signed: 0xFFFF is 65535 and -1.
  EXPECT_NE(table.find("  65535 0xFFFF    65535      -1\n"), std::string::npos) << table;
  const Json::Value json = register_json(run);
  EXPECT_EQ(json["registers"][0]["address"].asInt(), 65535);
  EXPECT_TRUE(json["registers"][0]["hi_lo"].isNull()) << "no register after the last to pair with";
}

}  // namespace
