// SPDX-License-Identifier: Apache-2.0
// The control entry point: register writes, the two commands that send
// nothing, the status read, and input that is too short to act on.
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/meter_fixture.h"

namespace {

using ::testing::ElementsAre;

// Client input, placed at an odd address as a client's buffer may be.
class ClientBuffer {
 public:
  // The words start one byte into storage, so data() is odd relative to the vector's aligned
  // allocation. Extra bytes keep the 0xEE fill and count towards size(): {1, 2, 3} with one extra
  // byte gives 8 bytes of storage and a size() of 7.
  explicit ClientBuffer(const std::vector<std::uint16_t>& words, int extra_bytes = 0)
      : storage(1 + words.size() * 2 + extra_bytes, 0xEE) {
    // An empty vector may return a null data(), which memcpy must not be given even for a length
    // of zero.
    if (!words.empty()) std::memcpy(storage.data() + 1, words.data(), words.size() * 2);
    length = static_cast<int>(words.size() * 2) + extra_bytes;
  }
  // Holds exactly the text's bytes with no terminating zero, so a reader that runs past size()
  // leaves the allocation. For empty text, data() is one past the single padding byte: a non-null
  // pointer with length 0, unlike the null input in ShortInput.
  static ClientBuffer text(const std::string& text) {
    ClientBuffer in({});
    in.storage.resize(1 + text.size());
    if (!text.empty()) std::memcpy(in.storage.data() + 1, text.data(), text.size());
    in.length = static_cast<int>(text.size());
    return in;
  }
  const void* data() const { return storage.data() + 1; }
  int size() const { return length; }

 private:
  // Byte 0 is padding and is not counted in length. Pointers from data() last only as long as this
  // object; a temporary passed to send() lives until that full expression ends.
  std::vector<unsigned char> storage;
  int length;
};

class CommandsFixture : public MeterTest {
 protected:
  int send(int code, const ClientBuffer& in) { return send(code, in.data(), in.size()); }
  int send(int code, const void* in, int in_len) {
    // Reset before each call, so a test that finds -7 afterwards knows that control left the size
    // alone.
    out_size = -7;
    return control(code, in, in_len, out, sizeof out, out_size);
  }

  unsigned char out[16] = {};
  int out_size = -7;
};

using Commands = EachDelivery<CommandsFixture>;

TEST_P(Commands, WriteRegisterSendsTheValueAndWaitsForItsAnswer) {
  // Starts as a finished outcome, so the -1 expected below can only come from the new write
  // resetting it.
  meter.command_result = 1;
  EXPECT_EQ(send(206, ClientBuffer({5510, 0xFFFF})), 0);
  EXPECT_EQ(meter.exchange_state, 206);
  EXPECT_EQ(meter.command_result, -1);
  // 0xFFFF must stay 65535 here and in the recorded argument. If it were sign-extended to -1, it
  // would no longer compare equal to the unsigned echo.
  EXPECT_EQ(meter.expected_value, 65535);
  EXPECT_THAT(ops(), ElementsAre("OpenPort", "modbus_write_register"));
  EXPECT_EQ(calls_named("modbus_write_register")[0].args, (std::vector<long long>{5510, 65535}));
  EXPECT_EQ(out_size, -7);
}

// Seven bytes go in: address 1, value 2, then a third word and an odd byte that must not reach the
// write.
TEST_P(Commands, WriteRegisterIgnoresBytesAfterTheFourth) {
  EXPECT_EQ(send(206, ClientBuffer({1, 2, 3}, 1)), 0);
  EXPECT_EQ(calls_named("modbus_write_register")[0].args, (std::vector<long long>{1, 2}));
}

// The first word of input is the address, so count is in_len / 2 - 1 in integer division: 11 bytes
// hold 5 whole words, which leaves 4 values.
struct RunCase {
  int in_len;
  int count;
};

using WriteRun = EachDeliveryAndRow<CommandsFixture, RunCase>;

TEST_P(WriteRun, WritesTheRegistersThatWholeWordsOfInputHold) {
  std::vector<std::uint16_t> words = {6000, 11, 22, 33, 44, 55};
  // The buffer is 13 bytes for every row, while in_len is what the call is told. With in_len 10
  // the value 55 is present in memory but must not be sent.
  ClientBuffer in(words, 1);
  EXPECT_EQ(send(210, in.data(), row().in_len), 0);
  const int n = row().count;
  EXPECT_EQ(meter.exchange_state, 210);
  // For a run, the expected value is the register count, because a run's echo carries the count
  // and not the values.
  EXPECT_EQ(meter.expected_value, n);
  EXPECT_THAT(ops(), ElementsAre("OpenPort", "modbus_write_registers"));
  const auto call = calls_named("modbus_write_registers")[0];
  EXPECT_EQ(call.args, (std::vector<long long>{6000, n}));
  EXPECT_EQ(call.words, std::vector<std::uint16_t>(words.begin() + 1, words.begin() + 1 + n));
}

// GoogleTest finds this by argument lookup and uses it to describe a failing row instead of
// dumping its raw bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << "in_len " << c.in_len; }

// Lengths 2 and 3 hold only the address and still give a write, of zero registers. Lengths 3 and
// 11 check that an odd last byte is dropped and not read as half a word.
INSTANTIATE_TEST_SUITE_P(Lengths, WriteRun,
                         ::testing::Combine(deliveries(),
                                            ::testing::Values(RunCase{10, 4}, RunCase{11, 4}, RunCase{12, 5},
                                                              RunCase{4, 1}, RunCase{2, 0}, RunCase{3, 0})),
                         delivery_row_name<RunCase>);

// One address and 300 values, well over the 123 registers a single Modbus write can carry. The
// command neither splits nor shortens the run; the link applies that limit.
TEST_P(Commands, ALongRunIsHandedOverWhole) {
  std::vector<std::uint16_t> words(301);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(i * 3);
  EXPECT_EQ(send(210, ClientBuffer(words)), 0);
  const auto call = calls_named("modbus_write_registers")[0];
  EXPECT_EQ(call.args[1], 300);
  EXPECT_EQ(call.words, std::vector<std::uint16_t>(words.begin() + 1, words.end()));
}

// 310 checks only that its text is JSON, and sends nothing. Nesting beyond
// the JSON reader's limit of 1000 makes the reader throw; the text is then
// refused like any other text that is not JSON, and nothing escapes into the
// host. Objects hold a number innermost, which is one level more to the
// reader than an empty innermost array.
struct SignalCase {
  std::string what;
  std::string text;
  int result;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.what; }

// Builds balanced text, so depth is the only reason for refusal: nested(2, true, 0) gives
// {"a":{"a":1}}. At 1000 levels arrays still pass, while objects fail because the number inside
// counts as level 1001.
SignalCase nested(int levels, bool objects, int result) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
  if (objects) text += "1";
  for (int i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return {std::to_string(levels) + (objects ? " objects" : " arrays"), text, result};
}

using Signal = EachDeliveryAndRow<CommandsFixture, SignalCase>;

TEST_P(Signal, ChecksTheTextSendsNothingAndNeverThrows) {
  meter.command_result = 3;
  // A value no row expects, so a call that throws before assigning it also fails the comparison
  // below.
  int result = 99;
  EXPECT_NO_THROW(result = send(310, ClientBuffer::text(row().text)));
  EXPECT_EQ(result, row().result);
  // Refused text still changes the state and clears the status, unlike null input or a negative
  // length, which ShortInput shows leaving everything as it was.
  EXPECT_EQ(meter.exchange_state, 310);
  EXPECT_EQ(status(), -1);
  EXPECT_THAT(ops(), ElementsAre("OpenPort"));
}

// The rows at 999, 1000 and 1001 levels pin the limit from both sides. The 100000-level rows check
// that very deep text is refused without exhausting the stack.
INSTANTIATE_TEST_SUITE_P(
    Texts, Signal,
    ::testing::Combine(deliveries(),
                       ::testing::Values(SignalCase{"{}", "{}", 0}, SignalCase{"an object", R"({"signal_id": 12})", 0},
                                         SignalCase{"a comment first", "// note\n{\"signal_id\": 1}", 0},
                                         SignalCase{"unclosed", "{", -1}, SignalCase{"empty", "", -1},
                                         SignalCase{"a word", "signal", -1}, nested(999, false, 0),
                                         nested(999, true, 0), nested(1000, false, 0), nested(1000, true, -1),
                                         nested(1001, false, -1), nested(1001, true, -1), nested(100000, false, -1),
                                         nested(100000, true, -1))),
    delivery_row_name<SignalCase>);

TEST_P(Commands, SignalTextNeedsNoTerminator) {
  const std::string text = "{\"signal_id\":1}garbage";
  // 15 is the length of {"signal_id":1} alone. Reading on into the garbage would make the text
  // invalid and the result -1.
  EXPECT_EQ(send(310, text.data(), 15), 0);
}

TEST_P(Commands, CommandSendsNothingAndClearsTheStatus) {
  meter.command_result = 1;
  // Null input with length 0 is accepted here, whereas 310 refuses the same input.
  EXPECT_EQ(send(320, nullptr, 0), 0);
  EXPECT_EQ(meter.exchange_state, 320);
  EXPECT_EQ(status(), -1);
  EXPECT_THAT(ops(), ElementsAre("OpenPort"));
}

// The failed OpenPort does not show in the return value; a caller learns a write's outcome from
// the status read.
TEST_P(Commands, ACommandReturnsZeroWhateverThePortSays) {
  host().open_port_result = -1;
  EXPECT_EQ(send(206, ClientBuffer({1, 2})), 0);
  EXPECT_EQ(send(320, nullptr, 0), 0);
}

struct ShortCase {
  int code;
  bool null_in;
  int in_len;
};

using ShortInput = EachDeliveryAndRow<CommandsFixture, ShortCase>;

// The three fields start with distinct values that are not their resting ones, so a stray write to
// any of them shows. The empty call list means that even OpenPort must come after the length
// check.
TEST_P(ShortInput, IsRefusedBeforeAnythingChanges) {
  meter.exchange_state = 12;
  meter.command_result = 3;
  meter.expected_value = 77;
  ClientBuffer in({1, 2});
  EXPECT_EQ(send(row().code, row().null_in ? nullptr : in.data(), row().in_len), -1);
  EXPECT_EQ(meter.exchange_state, 12);
  EXPECT_EQ(meter.command_result, 3);
  EXPECT_EQ(meter.expected_value, 77);
  EXPECT_TRUE(ops().empty());
}

void PrintTo(const ShortCase& c, std::ostream* os) {
  *os << c.code << (c.null_in ? " null" : "") << " in_len " << c.in_len;
}

// 206 needs 4 bytes and 210 needs 2, so lengths 3 and 1 are each one short. The null rows for 206
// and 210 give a sufficient length, so only the pointer can cause the refusal.
INSTANTIATE_TEST_SUITE_P(Inputs, ShortInput,
                         ::testing::Combine(deliveries(),
                                            ::testing::Values(ShortCase{206, false, 3}, ShortCase{206, false, 0},
                                                              ShortCase{206, false, -4}, ShortCase{206, true, 4},
                                                              ShortCase{210, false, 1}, ShortCase{210, false, -2},
                                                              ShortCase{210, true, 10}, ShortCase{310, false, -1},
                                                              ShortCase{310, true, 2}, ShortCase{310, true, 0})),
                         delivery_row_name<ShortCase>);

TEST_P(Commands, StatusReadGivesTheLastJudgedOutcome) {
  // None of these is a command code, and each one reads the status, negative and unassigned codes
  // included.
  for (int code : {0, 802, 804, -1, 205, 1000}) {
    EXPECT_EQ(status(), -1) << code;
    std::int32_t value = 0;
    int size = 0;
    EXPECT_EQ(control(code, nullptr, 0, &value, 4, size), 0);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(value, -1);
  }
  EXPECT_TRUE(ops().empty());
}

// A buffer one byte short is not an error: the call returns 0 and reports size 0, so callers must
// check the size before using the value.
TEST_P(Commands, StatusReadIntoASmallBufferWritesNothing) {
  meter.command_result = 1;
  unsigned char small[4] = {9, 9, 9, 9};
  int size = -7;
  EXPECT_EQ(control(0, nullptr, 0, small, 3, size), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(std::vector<unsigned char>(small, small + 4), std::vector<unsigned char>(4, 9));
  // into an unaligned buffer
  EXPECT_EQ(control(0, nullptr, 0, out + 1, 4, size), 0);
  // Copied out with memcpy because out + 1 need not be aligned for an int32, so reading it through
  // a cast pointer would be undefined.
  std::int32_t value;
  std::memcpy(&value, out + 1, 4);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(meter.exchange_state, 0);
}

// A write's answer, judged into the status: a single write's echo must hold
// the value written in word 0 (what follows is not looked at), a run's echo
// the function code 16 and the count written. The answer ends the exchange
// and touches nothing else.
struct Outcome {
  // Word 0 of in is the address. The status is 1 when the answer matches what was written and 3
  // when it does not.
  int code;
  std::vector<std::uint16_t> in;
  std::vector<std::uint16_t> answer;
  std::int32_t status;
};

// Needs at least one word in both in and answer: the address is subtracted from the size, and
// answer[0] is read unchecked.
void PrintTo(const Outcome& c, std::ostream* os) {
  *os << c.code << " of " << c.in.size() - 1 << " words answered with " << c.answer[0] << " -> " << c.status;
}

using WriteOutcome = EachDeliveryAndRow<CommandsFixture, Outcome>;

TEST_P(WriteOutcome, TheAnswerIsJudgedIntoTheStatus) {
  const Outcome& c = row();
  // Taken before the write and compared at the end, to show that an echo is not stored as meter
  // readings.
  const auto before = record_bytes(meter.record);
  next_answer(c.answer);
  ASSERT_EQ(send(c.code, ClientBuffer(c.in)), 0);
  EXPECT_EQ(deliver(), (std::vector<int>{0}));
  EXPECT_EQ(status(), c.status);
  EXPECT_EQ(meter.exchange_state, c.code);
  EXPECT_THAT(ops(),
              ElementsAre("OpenPort", c.code == 206 ? "modbus_write_register" : "modbus_write_registers", "Reset"));
  EXPECT_EQ(record_bytes(meter.record), before);
}

// {1235, 1234} fails although the right value follows in word 1. {0x90, 3} and {6, 4} carry the
// right count under the wrong function code, so both words must match. An address-only run expects
// a count of 0.
INSTANTIATE_TEST_SUITE_P(
    Writes, WriteOutcome,
    ::testing::Combine(
        deliveries(),
        ::testing::Values(Outcome{206, {5505, 230}, {230}, 1}, Outcome{206, {5505, 230}, {231}, 3},
                          Outcome{206, {5505, 1234}, {1234, 0}, 1}, Outcome{206, {5505, 1234}, {1235, 1234}, 3},
                          Outcome{206, {5505, 0xFFFF}, {0xFFFF}, 1}, Outcome{206, {5505, 0}, {0}, 1},
                          Outcome{210, {7000, 1, 2, 3}, {16, 3}, 1}, Outcome{210, {7000, 1, 2, 3}, {16, 2}, 3},
                          Outcome{210, {7000, 1, 2, 3}, {0x90, 3}, 3}, Outcome{210, {7000, 1, 2, 3, 4}, {16, 4}, 1},
                          Outcome{210, {7000, 1, 2, 3, 4}, {6, 4}, 3}, Outcome{210, {7000}, {16, 0}, 1})),
    delivery_row_name<Outcome>);

// The cycle's read is still open when the write goes out, so the next completion is judged as the
// write's echo. The ramp starts at 7, the value written, which gives status 1. None of its 64
// words reaches the record, and the cycle sends no further request.
TEST_P(Commands, AWriteDuringACycleTakesTheCyclesAnswer) {
  meter.RefreshStatus();
  ASSERT_EQ(send(206, ClientBuffer({5505, 7})), 0);
  // Drops the calls made so far, so the SendSP check covers only what the completion causes.
  standin::clear_calls();
  EXPECT_EQ(meter.complete_request(SPModbus::tab_holding_registers, ramp(64, 7).data(), 64), 0);
  EXPECT_EQ(status(), 1);
  EXPECT_TRUE(calls_named("SendSP").empty());
  EXPECT_EQ(record_bytes(meter.record), std::vector<unsigned char>(155, 0));
}

// A failed delivery is not judged as a mismatch: the status stays -1 rather than 3, and the
// exchange stays at 206.
TEST_P(Commands, AnErrorLeavesAPendingWritePending) {
  next_failure();
  ASSERT_EQ(send(206, ClientBuffer({5505, 7})), 0);
  EXPECT_EQ(deliver(), (std::vector<int>{0}));
  EXPECT_EQ(status(), -1);
  EXPECT_EQ(meter.exchange_state, 206);
}

// Runs each Commands test once per delivery. The row-driven suites above combine the same
// deliveries with their own rows.
INSTANTIATE_TEST_SUITE_P(Deliveries, Commands, deliveries(), delivery_param_name);

}  // namespace
