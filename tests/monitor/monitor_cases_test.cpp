// SPDX-License-Identifier: Apache-2.0
// The monitor over a line in virtual time, one table of cases: what the
// master and the units send, and the exchanges and frames heard, with the
// bytes handed over each as it ends, in a UART's FIFO reads and in a USB
// adapter's 16 ms bursts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/protocol.h"
#include "monitor/line_monitor.h"
#include "tests/monitor/describe.h"
#include "tests/monitor/line_script.h"

namespace line_script {
namespace {

using monitor::LineSettings;

// Runs a table of scripted conversations through a fresh LineMonitor and compares what it heard,
// as text, with what the case expects. cases() builds the table, params() pairs each case's index
// with the deliveries it lists, and the one parameterised test looks the case up again, turns its
// sends into reads and listens. The exchanges and the frame letters are checked apart, since a
// frame with a good CRC can still belong to a garbled exchange. Expected exchanges stand in the
// order they are reported, which need not be the order of the requests.
struct Case {
  std::string name;
  std::vector<Send> sends;
  std::vector<std::string> exchanges;
  std::string frames;  // a letter a frame (describe.h)
  LineSettings line{};
  std::vector<Delivery> deliveries{Delivery::each_byte, Delivery::fifo, Delivery::usb_bursts};
};

// 10 bits at 9600 baud, rounded up. It is well under the 3.5 characters that end a frame, so
// silence cannot part frames sent this far apart.
constexpr Micros character_9600_us = 1042;  // 8N1

Send after(Micros silence_us, Bytes bytes) { return Send{std::move(bytes), silence_us}; }

Bytes first_block(int unit = 1) { return read_request(unit, modbus::fc_read_holding_registers, 5505, 64); }
// The unit is also the first word, so the answers of units 1 and 2 differ in their registers as
// well as in their address.
Bytes first_answer(int unit = 1) { return read_answer(unit, modbus::fc_read_holding_registers, words(64, unit)); }
Bytes second_block(int unit = 1) { return read_request(unit, modbus::fc_read_holding_registers, 5069, 8); }
Bytes second_answer(int unit = 1) { return read_answer(unit, modbus::fc_read_holding_registers, words(8, 7)); }

// The driver's round: 64 registers from 5505, then 8 from 5069.
std::vector<Send> round(Micros silence_us, int unit = 1) {
  return {after(silence_us, first_block(unit)), after(silence_us, first_answer(unit)),
          after(silence_us, second_block(unit)), after(silence_us, second_answer(unit))};
}
// Unit, function, address, count and status. It fits unit 1 alone, so rounds of other units spell
// out their own lines.
const std::vector<std::string> round_answered = {"1 3 5505 64 answered", "1 3 5069 8 answered"};

// Flips one bit after the CRC was added, so the frame keeps its length and fails its check. `at`
// must lie inside the frame.
Bytes with_byte_flipped(Bytes frame, std::size_t at) {
  frame[at] ^= 0x10;
  return frame;
}
Bytes cut_to(Bytes frame, std::size_t size) {
  frame.resize(size);
  return frame;
}

// Names must be unique and hold only letters, digits and underscores, because param_name makes
// them part of the test's name.
std::vector<Case> cases() {
  std::vector<Case> all;
  all.push_back({"a_round_5_ms_apart", round(5000), round_answered, "GGGG"});
  all.push_back({"frames_a_character_apart", round(character_9600_us), round_answered, "GGGG"});
  // With no silence at all, only the frames' lengths part them. In FIFO reads the first 14 bytes
  // are the 8 of the request and 6 of its answer.
  all.push_back({"frames_back_to_back", round(0), round_answered, "GGGG"});
  {
    // 1 ms is less than the fixed 1750 us frame gap of this speed, so the frames must again be
    // told apart by length.
    Case c{"at_115200_frames_1_ms_apart", round(1000), round_answered, "GGGG"};
    c.line.baud = 115200;
    all.push_back(c);
  }
  {
    // 11 bits a character make 3.5 characters about 2005 us, so 2500 us is a real frame gap here.
    Case c{"at_19200_8E1", round(2500), round_answered, "GGGG"};
    c.line.baud = 19200;
    c.line.parity = 'E';
    all.push_back(c);
  }
  // 0xFE is listed as function 126, its low seven bits. The noise gets a line of its own and
  // leaves the request open for the answer behind it.
  all.push_back({"noise_between_frames",
                 {after(5000, first_block()), after(2000, {0xFF, 0xFE, 0x13}), after(3000, first_answer()),
                  after(5000, second_block()), after(5000, second_answer())},
                 {"? 255 126 crc_error", "1 3 5505 64 answered", "1 3 5069 8 answered"},
                 "GNGGG"});
  // The answer starts right behind the noise, so the monitor has to find its first byte in the
  // middle of a run.
  all.push_back({"noise_glued_to_an_answer",
                 {after(5000, first_block()), after(3000, {0xFF, 0x00}), after(0, first_answer()),
                  after(5000, second_block()), after(5000, second_answer())},
                 {"? 255 0 crc_error", "1 3 5505 64 answered", "1 3 5069 8 answered"},
                 "GNGGG"});
  {
    // A start of no known length waits for a silence that never comes, until
    // more has come than any frame holds.
    std::vector<Send> glued = round(0);
    // Noise and round run on for 2 + 8 + 133 + 8 + 21 = 172 bytes without a gap.
    glued.insert(glued.begin(), after(5000, {0x05, 0x41}));
    all.push_back({"noise_of_no_known_length_before_frames_back_to_back",
                   glued,
                   {"? 5 65 crc_error", "1 3 5505 64 answered", "1 3 5069 8 answered"},
                   "NGGGG"});
  }
  // Byte 40 is register data. The unit, function and byte count stay whole, so the failure is
  // charged to the open request.
  all.push_back({"an_answer_failing_its_crc",
                 {after(5000, first_block()), after(5000, with_byte_flipped(first_answer(), 40)),
                  after(5000, second_block()), after(5000, second_answer())},
                 {"1 3 5505 64 crc_error", "1 3 5069 8 answered"},
                 "GCGG"});
  // 60 of 133 bytes come; the 50 ms after them show that the rest will not.
  all.push_back({"a_truncated_answer",
                 {after(5000, first_block()), after(5000, cut_to(first_answer(), 60)), after(50000, second_block()),
                  after(5000, second_answer())},
                 {"1 3 5505 64 crc_error", "1 3 5069 8 answered"},
                 "GTGG"});
  // Byte 3 is the low byte of the address, 0x81 turned into 0x91. A request that fails its CRC
  // opens no exchange, so its line has no address and the good one stands alone.
  all.push_back(
      {"a_crc_error_in_a_request",
       {after(5000, with_byte_flipped(first_block(), 3)), after(100000, first_block()), after(5000, first_answer())},
       {"? 1 3 crc_error", "1 3 5505 64 answered"},
       "CGG"});
  all.push_back({"an_exception",
                 {after(5000, read_request(1, 3, 9999, 1)), after(5000, exception_answer(1, 3, 2))},
                 {"1 3 9999 1 exception 2"},
                 "GG"});
  // A single write and its echo are the same bytes; only their order tells request from answer.
  // The answer to a run repeats just the address and count.
  all.push_back({"write_echoes",
                 {after(5000, write_single(1, 4000, 1)), after(5000, write_single(1, 4000, 1)),
                  after(5000, write_run(1, 5520, {1, 2, 3})), after(5000, write_run_answer(1, 5520, 3))},
                 {"1 6 4000 1 answered", "1 16 5520 3 answered"},
                 "GGGG"});
  // Both frames pass their CRC, so the letters stay G while the exchange is garbled.
  all.push_back({"an_echo_that_differs",
                 {after(5000, write_single(1, 4000, 1)), after(5000, write_single(1, 4000, 2))},
                 {"1 6 4000 1 garbled"},
                 "GG"});
  all.push_back({"a_run_answer_naming_another_count",
                 {after(5000, write_run(1, 5520, {1, 2, 3})), after(5000, write_run_answer(1, 5520, 2))},
                 {"1 16 5520 3 garbled"},
                 "GG"});
  // Unit 0 addresses every unit and none replies, so the exchange is complete without an answer
  // and the next request is no retry.
  all.push_back({"a_broadcast",
                 {after(5000, write_single(0, 4000, 1)), after(5000, second_block()), after(5000, second_answer())},
                 {"0 6 4000 1 broadcast", "1 3 5069 8 answered"},
                 "GGG"});
  // Two requests are open at once, and each answer goes to the one with its unit.
  all.push_back({"two_units_interleaved",
                 {after(5000, first_block(1)), after(2000, first_block(2)), after(5000, first_answer(1)),
                  after(0, first_answer(2))},
                 {"1 3 5505 64 answered", "2 3 5505 64 answered"},
                 "GGGG"});
  {
    std::vector<Send> two = round(5000, 1);
    for (const Send& s : round(5000, 2)) two.push_back(s);
    all.push_back({"two_units_in_turn",
                   two,
                   {"1 3 5505 64 answered", "1 3 5069 8 answered", "2 3 5505 64 answered", "2 3 5069 8 answered"},
                   "GGGGGGGG"});
  }
  // The repeated request closes the first as no_answer, so the answer counts for the second alone.
  all.push_back({"a_masters_retry",
                 {after(5000, first_block()), after(300000, first_block()), after(5000, first_answer())},
                 {"1 3 5505 64 no_answer", "1 3 5505 64 answered"},
                 "GGG"});
  all.push_back({"no_answer_within_the_timeout",
                 {after(5000, first_block(2)), after(1500000, second_block()), after(5000, second_answer())},
                 {"2 3 5505 64 no_answer", "1 3 5069 8 answered"},
                 "GGG"});
  // By the time the answer comes its request has been given up, so a good frame is reported as an
  // answer to nothing.
  all.push_back({"an_answer_after_the_timeout",
                 {after(5000, second_block()), after(1200000, second_answer())},
                 {"1 3 5069 8 no_answer", "? 1 3 garbled"},
                 "GG"});
  all.push_back({"a_second_master",
                 {after(5000, first_block()), after(5000, first_answer()),
                  after(20000, read_request(1, modbus::fc_read_input_registers, 0, 2)),
                  after(5000, read_answer(1, modbus::fc_read_input_registers, words(2))),
                  after(20000, read_request(2, 3, 100, 2)), after(5000, read_answer(2, 3, words(2))),
                  after(20000, second_block()), after(5000, second_answer())},
                 {"1 3 5505 64 answered", "1 4 0 2 answered", "2 3 100 2 answered", "1 3 5069 8 answered"},
                 "GGGGGGGG"});
  // The stray answer does not close unit 1's request, which is given up later and so comes second.
  all.push_back({"an_answer_from_another_unit",
                 {after(5000, second_block(1)), after(5000, second_answer(2))},
                 {"? 2 3 garbled", "1 3 5069 8 no_answer"},
                 "GG"});
  // 4 registers make a byte count of 8 where 8 registers need 16.
  all.push_back({"a_wrong_byte_count",
                 {after(5000, second_block()), after(5000, read_answer(1, 3, words(4)))},
                 {"1 3 5069 8 garbled"},
                 "GG"});
  // A pause of 6 ms (t1.5 is 1.6, t3.5 3.6): past what a UART's reads can
  // hide (4 characters); FIFO reads and USB bursts hide it.
  all.push_back({"a_pause_inside_a_frame",
                 {after(5000, second_block()), Send{second_answer(), 5000, 10, 6000}},
                 {"1 3 5069 8 answered paused"},
                 "GG",
                 {},
                 {Delivery::each_byte}});
  // Only silence ends a frame of a function without a known length; in a
  // burst there is none to see.
  all.push_back({"a_function_without_a_known_length",
                 {after(20000, with_crc({1, 8, 0, 0, 0x12, 0x34})), after(20000, with_crc({1, 8, 0, 0, 0x12, 0x34}))},
                 {"1 8 0 4660 answered"},
                 "GG",
                 {},
                 {Delivery::each_byte, Delivery::fifo}});
  return all;
}

// The index is used again in the test and in its name, so cases() must return the same table in
// the same order at each call.
struct Param {
  std::size_t index;
  Delivery delivery;
};

std::vector<Param> params() {
  std::vector<Param> all;
  const std::vector<Case> table = cases();
  for (std::size_t i = 0; i < table.size(); ++i)
    for (Delivery d : table[i].deliveries) all.push_back({i, d});
  return all;
}

class MonitorCase : public testing::TestWithParam<Param> {};

TEST_P(MonitorCase, HearsEachExchangeAndFrame) {
  // Copied, not bound by reference: cases() returns a temporary, and a reference to its element
  // would dangle after this line.
  const Case c = cases()[GetParam().index];
  monitor::MonitorSettings settings;
  // The listener gets the same line as deliver below; otherwise it would measure silences by
  // another character time.
  settings.line = c.line;
  monitor::LineMonitor listener(settings);
  const monitor::Heard heard = listen(listener, deliver(c.sends, c.line, GetParam().delivery));
  EXPECT_EQ(describe(heard.exchanges), c.exchanges);
  EXPECT_EQ(faults(heard.frames), c.frames);
}

std::string param_name(const testing::TestParamInfo<Param>& info) {
  std::string name = cases()[info.param.index].name + "_" + delivery_name(info.param.delivery);
  // Test names may not hold spaces, and delivery_name gives some: "USB bursts" becomes USB_bursts.
  for (char& ch : name)
    if (ch == ' ') ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Line, MonitorCase, testing::ValuesIn(params()), param_name);

}  // namespace
}  // namespace line_script
