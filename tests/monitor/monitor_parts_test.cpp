// SPDX-License-Identifier: Apache-2.0
// The monitor's parts on their own: the line's timing, the lengths a frame's
// first bytes give, latency and bursts on a line in virtual time, what an
// exchange carries, the per-unit table and the choice of the line's settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/protocol.h"
#include "monitor/bursts.h"
#include "monitor/frame_shape.h"
#include "monitor/line_choice.h"
#include "monitor/line_monitor.h"
#include "monitor/line_timing.h"
#include "monitor/unit_stats.h"
#include "tests/monitor/describe.h"
#include "tests/monitor/line_script.h"

namespace line_script {
namespace {

using monitor::LineSettings;
using monitor::Status;

// Checks the monitor's pieces with tables of inputs and with short scripts on a virtual line. The
// timing, frame shape, statistics and line choice tests mostly call their functions directly,
// while the others send a script through deliver into a LineMonitor and inspect the exchanges,
// frames or bursts it reports. heard_on does this in one step, with listen's quiet ticks; two
// tests call feed themselves to leave the ticks out. The last test joins the two ways, turning
// what listeners heard into trials for choose_line.
TEST(LineTiming, FromTheLineSpeedAndFraming) {
  struct Row {
    LineSettings line;
    double character_us;
    Micros pause_us;
    Micros frame_gap_us;
  };
  // At 9600 8N1 a character is 10 bits, 1041.67 us; 1.5 of them round to 1563 and 3.5 to 3646.
  // Parity or a second stop bit adds an eleventh bit. The two speeds above 19200 have fixed
  // limits: at 38400, 3.5 characters would be just 911 us, but the gap is 1750.
  const Row rows[] = {
      {{9600, 8, 'N', 1}, 1041.67, 1563, 3646}, {{9600, 8, 'E', 1}, 1145.83, 1719, 4010},
      {{19200, 8, 'N', 2}, 572.92, 859, 2005},  {{38400, 8, 'N', 1}, 260.42, 750, 1750},
      {{115200, 8, 'N', 1}, 86.81, 750, 1750},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(monitor::line_text(row.line));
    const monitor::LineTiming t = monitor::line_timing(row.line);
    EXPECT_NEAR(t.character_us, row.character_us, 0.01);
    EXPECT_EQ(t.pause_us, row.pause_us);
    EXPECT_EQ(t.frame_gap_us, row.frame_gap_us);
    // Adding 0.5 before the cast rounds to the nearest: 4 characters of 1041.67 us give 4167.
    EXPECT_EQ(t.read_slack_us, static_cast<Micros>(4 * row.character_us + 0.5));
  }
  // The second argument is in milliseconds and takes the place of the 3646 us reckoned from the
  // speed.
  EXPECT_EQ(monitor::line_timing({9600, 8, 'N', 1}, 10.0).frame_gap_us, 10000);
}

// Each row is the start of a frame, and the lengths are those it may still turn out to have, as
// request or as answer, shortest first.
TEST(FrameShape, TheLengthsAFunctionGives) {
  struct Row {
    Bytes first;
    bool plausible;
    bool complete;
    std::vector<int> lengths;
  };
  // A read's answer is 3 bytes, the data and 2 of CRC, so a byte count of 128 gives 133. A run's
  // request has 7 bytes before its data, so a count of 6 gives 7 + 6 + 2 = 15. Lengths that
  // coincide are listed once.
  const Row rows[] = {
      {{}, false, false, {}},
      {{248}, false, false, {}},                      // a reserved unit address
      {{1}, true, false, {}},                         // a unit, no function yet
      {{1, 0}, false, false, {}},                     // function 0
      {{1, 0x80}, false, false, {}},                  // an exception of function 0
      {{1, 3}, true, false, {8}},                     // a read: the answer needs its byte count
      {{1, 3, 128}, true, true, {8, 133}},            // request or answer of 64 registers
      {{1, 3, 3}, true, true, {8}},                   // both 8 bytes
      {{1, 1, 1}, true, true, {6, 8}},                // a coil read's answer of one byte
      {{1, 6}, true, true, {8}},                      // a single write and its echo
      {{1, 16, 0x15, 0x90, 0, 3}, true, false, {8}},  // a run: the request's byte count is byte 6
      {{1, 16, 0x15, 0x90, 0, 3, 6}, true, true, {8, 15}},
      {{1, 0x83}, true, true, {5}},    // an exception
      {{1, 8, 0, 0}, true, true, {}},  // a function of no known length: silence ends it
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.first));
    // The first row passes a size of 0, where data() may be null, so shape_of must not read a byte
    // then.
    const monitor::FrameShape shape = monitor::shape_of(row.first.data(), row.first.size());
    EXPECT_EQ(shape.plausible, row.plausible);
    // For an implausible start the remaining fields are left unchecked.
    if (!row.plausible) continue;
    EXPECT_EQ(shape.complete, row.complete);
    EXPECT_EQ(std::vector<int>(shape.lengths, shape.lengths + shape.count), row.lengths);
  }
}

// settings.line serves both the script and the listener, so they agree on the character time; the
// other settings reach the listener alone.
monitor::Heard heard_on(const std::vector<Send>& sends, Delivery delivery, monitor::MonitorSettings settings = {}) {
  monitor::LineMonitor listener(settings);
  return listen(listener, deliver(sends, settings.line, delivery));
}

// The latency is simply the silence before both answers. The second request keeps its own 20 ms,
// whatever the latency.
std::vector<Send> a_round(Micros latency_us) {
  return {Send{read_request(1, 3, 5505, 64), 5000}, Send{read_answer(1, 3, words(64, 1)), latency_us},
          Send{read_request(1, 3, 5069, 8), 20000}, Send{read_answer(1, 3, words(8, 7)), latency_us}};
}

TEST(Latency, FromTheEndOfTheRequestToTheStartOfTheAnswer) {
  // From an answer back to back with its request, through one character at 9600 8N1, to a quarter
  // of a second.
  for (const Micros latency : {Micros{0}, Micros{1042}, Micros{12500}, Micros{250000}}) {
    SCOPED_TRACE(latency);
    const monitor::Heard heard = heard_on(a_round(latency), Delivery::each_byte);
    ASSERT_EQ(heard.exchanges.size(), 2u);
    for (const monitor::Exchange& e : heard.exchanges) {
      EXPECT_TRUE(e.has_latency);
      // The reads carry the ends of bytes, rounded to whole microseconds, so the result may be off
      // by a little.
      EXPECT_NEAR(static_cast<double>(e.latency_us), static_cast<double>(latency), 2.0);
    }
    // In bursts, the arrival times hide up to a burst's hold.
    for (const monitor::Exchange& e : heard_on(a_round(latency), Delivery::usb_bursts).exchanges)
      EXPECT_NEAR(static_cast<double>(e.latency_us), static_cast<double>(latency), 16000.0);
  }
}

// The limit itself still counts as in time. The late answer starts 2 us past 200 ms, not 1, which
// leaves room for the rounding of byte times.
TEST(Latency, AnAnswerStartingAtTheTimeoutCounts) {
  monitor::MonitorSettings settings;
  settings.timeout_ms = 200;
  const Bytes request = read_request(1, 3, 5069, 8);
  const Bytes answer = read_answer(1, 3, words(8));
  EXPECT_EQ(describe(heard_on({Send{request, 5000}, Send{answer, 200000}}, Delivery::each_byte, settings).exchanges),
            std::vector<std::string>{"1 3 5069 8 answered"});
  // Once late, the answer no longer completes the request: the exchange ends as no_answer and the
  // answer is reported without one.
  EXPECT_EQ(describe(heard_on({Send{request, 5000}, Send{answer, 200002}}, Delivery::each_byte, settings).exchanges),
            (std::vector<std::string>{"1 3 5069 8 no_answer", "? 1 3 garbled"}));
}

TEST(Bursts, NoticedOnlyWhenReadsHoldMoreThanAFrameGap) {
  // A monitor that was fed nothing has no bursts to report.
  EXPECT_EQ(monitor::LineMonitor({}).bursts().count, 0u);
  for (const Delivery delivery : {Delivery::each_byte, Delivery::usb_bursts}) {
    monitor::LineMonitor listener({});
    listen(listener, deliver(a_round(5000), {}, delivery));
    SCOPED_TRACE(delivery_name(delivery));
    if (delivery == Delivery::each_byte) {
      EXPECT_EQ(listener.bursts().count, 0u);
      continue;
    }
    // At 9600 8N1 the round lasts about 212 ms, some 13 periods of 16 ms.
    EXPECT_GT(listener.bursts().count, 5u);
    // About 15 characters of 1042 us fit in one period, so a full burst holds its oldest byte for
    // nearly 16 ms, and deliver holds none longer.
    EXPECT_GT(listener.bursts().longest_hold_us, 12000);
    EXPECT_LE(listener.bursts().longest_hold_us, 16000);
    // The device's name becomes part of the path in the note.
    const std::string note = monitor::burst_note("ttyUSB0", listener.bursts());
    EXPECT_NE(note.find("/sys/bus/usb-serial/devices/ttyUSB0/latency_timer"), std::string::npos) << note;
    EXPECT_NE(note.find("held up to 16 ms"), std::string::npos) << note;
  }
}

// Function 8 gives no length, so only silence can end these frames. 10 ms is past the usual gap of
// 3.5 characters and gives two frames; under a 15 ms gap the same bytes are one run of 16 whose
// CRC fails.
TEST(FrameGap, TheOverrideReplacesThreeAndAHalfCharacters) {
  const Bytes echo = with_crc({1, 8, 0, 0, 0x12, 0x34});
  const std::vector<Send> sends = {Send{echo, 5000}, Send{echo, 10000}};
  EXPECT_EQ(faults(heard_on(sends, Delivery::each_byte).frames), "GG");
  monitor::MonitorSettings settings;
  settings.frame_gap_ms = 15;
  EXPECT_EQ(faults(heard_on(sends, Delivery::each_byte, settings).frames), "C");
}

TEST(FrameGap, SeenInTheArrivalTimesAlone) {
  // No quiet tick between the reads: the second frame's arrival shows the
  // silence before it.
  const Bytes echo = with_crc({1, 8, 0, 0, 0x12, 0x34});
  monitor::LineMonitor listener({});
  monitor::Heard heard;
  for (const Read& r : deliver({Send{echo, 5000}, Send{echo, 20000}}, {}, Delivery::each_byte))
    listener.feed(r.bytes.data(), r.bytes.size(), r.at_us, heard);
  // The first frame is out because the second one's bytes came late enough; the second has nothing
  // behind it yet and is still held.
  EXPECT_EQ(faults(heard.frames), "G");
  // The end of the input closes the held frame even though the time given, 0, is earlier than the
  // last read.
  listener.finish(0, heard);
  EXPECT_EQ(faults(heard.frames), "GG");
}

TEST(FrameShape, AStartOfNoKnownLengthGivesWayOnceLongerThanAnyFrame) {
  // Two rounds back to back behind two bytes that could start a frame of a
  // function of no known length: no silence ever ends it, but past 256 bytes
  // it cannot be a frame, and the frames behind it come out.
  std::vector<Send> sends = {Send{{0x05, 0x41}, 5000}};
  // Two rounds of 170 bytes and the 2 in front make 342, enough to pass the limit of 256.
  for (int i = 0; i < 2; ++i)
    for (Send s : a_round(0)) {
      // a_round(0) still has silences before its requests. They are cleared too, as a single gap
      // would end the false frame early.
      s.silence_us = 0;
      sends.push_back(s);
    }
  monitor::LineMonitor listener({});
  monitor::Heard heard;
  for (const Read& r : deliver(sends, {}, Delivery::each_byte))
    listener.feed(r.bytes.data(), r.bytes.size(), r.at_us, heard);
  // One letter for the noise and eight for the frames, without a quiet tick or finish to push them
  // out.
  EXPECT_EQ(faults(heard.frames), "NGGGGGGGG");
}

TEST(Exchange, CarriesTheAnswersRegistersAndTheWordsWritten) {
  const std::vector<std::uint16_t> measured = words(8, 7);
  const monitor::Heard heard =
      heard_on({Send{read_request(1, 3, 5069, 8), 5000}, Send{read_answer(1, 3, measured), 5000},
                Send{write_run(1, 5520, {10, 20, 30}), 5000}, Send{write_run_answer(1, 5520, 3), 5000}},
               Delivery::each_byte);
  ASSERT_EQ(heard.exchanges.size(), 2u);
  // A read fills registers and a write of a run fills written; the write's answer carries no
  // register values, so its list stays empty.
  EXPECT_EQ(heard.exchanges[0].registers, measured);
  // The frames are kept as sent, unit address and CRC included.
  EXPECT_EQ(heard.exchanges[0].request, read_request(1, 3, 5069, 8));
  EXPECT_EQ(heard.exchanges[0].answer, read_answer(1, 3, measured));
  EXPECT_EQ(heard.exchanges[1].written, (std::vector<std::uint16_t>{10, 20, 30}));
  EXPECT_TRUE(heard.exchanges[1].registers.empty());
}

// Changes the count in byte 2, then replaces the CRC so that the frame still passes its check. The
// length stays as it was; the answer must hold at least 5 bytes.
Bytes byte_count_says(int count, Bytes answer) {
  answer[2] = static_cast<std::uint8_t>(count);
  answer.resize(answer.size() - 2);
  return with_crc(answer);
}

TEST(Exchange, SaysWhyItIsACrcErrorOrGarbled) {
  struct Row {
    const char* name;
    Bytes answer;
    const char* detail;
  };
  Bytes cut = read_answer(1, 3, words(8));
  // 12 of the 21 bytes that 8 registers take.
  cut.resize(12);
  Bytes flipped = read_answer(1, 3, words(8));
  // The high byte of the second register, so the unit, function and byte count still read well.
  flipped[5] ^= 1;
  // In the last row a count of 14 promises 3 + 14 + 2 = 19 bytes while 21 arrive, so the frame
  // cannot be cut by its own count.
  const Row rows[] = {
      {"truncated", cut, "cut short at 12 bytes"},
      {"flipped", flipped, "the CRC fails"},
      {"byte count", read_answer(1, 3, words(4)), "byte count 8 where 16 was asked"},
      // As long as asked, CRC good, the byte count wrong: silence cuts it.
      {"byte count of the right length", byte_count_says(14, read_answer(1, 3, words(8))),
       "byte count 14 where 16 was asked"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const monitor::Heard heard =
        heard_on({Send{read_request(1, 3, 5069, 8), 5000}, Send{row.answer, 5000}}, Delivery::each_byte);
    // The bad answer closes its request; it must not appear as a second, unpaired exchange.
    ASSERT_EQ(heard.exchanges.size(), 1u);
    EXPECT_EQ(heard.exchanges[0].detail, row.detail);
    EXPECT_TRUE(heard.exchanges[0].registers.empty());
  }
}

// Builds an exchange without a line. Any status but no_answer has a latency, even those whose
// latency the statistics leave out, and the address tells one poll from another.
monitor::Exchange exchange(int unit, Micros time_us, Status status, Micros latency_us = 0, int address = 5505) {
  monitor::Exchange e;
  e.has_request = true;
  e.unit = unit;
  e.function = 3;
  e.address = address;
  e.count = 64;
  e.time_us = time_us;
  e.status = status;
  e.has_latency = status != Status::no_answer;
  e.latency_us = latency_us;
  return e;
}

TEST(UnitStats, CountsEachUnitsExchangesLatencyAndPollPeriod) {
  monitor::UnitStats stats;
  stats.add(exchange(1, 0, Status::answered, 20000));
  stats.add(exchange(1, 200000, Status::answered, 30000, 5069));
  stats.add(exchange(1, 1000000, Status::answered, 10000));
  // This latency must stay out: with it the average would be 21250 us, not 20000.
  stats.add(exchange(1, 1200000, Status::crc_error, 25000, 5069));
  // Unanswered, yet still a poll of 5505, so it counts towards the period.
  stats.add(exchange(1, 2000000, Status::no_answer));
  stats.add(exchange(2, 500000, Status::exception, 4000));
  stats.add(exchange(2, 2500000, Status::garbled, 5000));
  // has_request is not set here, so these two go to the unpaired counters and make no row for a
  // unit.
  monitor::Exchange stray;
  stray.status = Status::crc_error;
  stats.add(stray);
  stray.status = Status::garbled;
  stats.add(stray);

  const std::vector<monitor::UnitRow> rows = stats.rows();
  ASSERT_EQ(rows.size(), 2u);
  const monitor::UnitRow& one = rows[0];
  EXPECT_EQ(one.unit, 1);
  EXPECT_EQ(one.requests, 5);
  EXPECT_EQ(one.answers, 3);
  EXPECT_EQ(one.crc_errors, 1);
  EXPECT_EQ(one.no_answers, 1);
  EXPECT_EQ(one.exceptions, 0);
  EXPECT_EQ(one.latency_min_us, 10000);
  EXPECT_EQ(one.latency_max_us, 30000);
  EXPECT_EQ(one.latency_avg_us(), 20000);
  EXPECT_EQ(one.period_avg_us(), 1000000);  // 5505 at 0, 1 and 2 s; 5069 at 0.2 and 1.2 s
  const monitor::UnitRow& two = rows[1];
  EXPECT_EQ(two.unit, 2);
  EXPECT_EQ(two.exceptions, 1);
  EXPECT_EQ(two.garbled, 1);
  EXPECT_EQ(two.latencies, 1);  // answers and exceptions only
  // From the exception at 0.5 s to the garbled answer at 2.5 s: the period runs from request to
  // request, whatever came of them.
  EXPECT_EQ(two.period_avg_us(), 2000000);
  EXPECT_EQ(stats.unpaired_crc_errors(), 1);
  EXPECT_EQ(stats.unpaired_answers(), 1);
}

TEST(ChooseLine, TheSettingWhoseFramesPassTheirCrc) {
  const LineSettings n9600{9600, 8, 'N', 1};
  const LineSettings e9600{9600, 8, 'E', 1};
  const LineSettings n19200{19200, 8, 'N', 1};
  struct Row {
    const char* name;
    std::vector<monitor::Trial> trials;
    monitor::LineChoice::Verdict verdict;
    std::size_t chosen;
    const char* evidence;
  };
  using V = monitor::LineChoice::Verdict;
  // A trial is the line, the bytes, the frames and the good CRCs among them; chosen is an index
  // into the trials. The share decides: 12 good of 12 beats 20 of 40. A lone good frame is not
  // enough to choose a setting.
  const Row rows[] = {
      {"the one that passes",
       {{n19200, 600, 90, 0}, {n9600, 300, 12, 12}, {e9600, 300, 14, 3}},
       V::chosen,
       1,
       "9600 8N1: 12 frames heard, 12 CRCs good; next best 9600 8E1: 14 frames heard, 3 CRCs good"},
      {"a share beats a count",
       {{n9600, 900, 40, 20}, {e9600, 900, 12, 12}},
       V::chosen,
       1,
       "9600 8E1: 12 frames heard, 12 CRCs good; next best 9600 8N1: 40 frames heard, 20 CRCs good"},
      {"a tie goes to the earlier",
       {{e9600, 300, 12, 12}, {n9600, 300, 12, 12}},
       V::chosen,
       0,
       "9600 8E1: 12 frames heard, 12 CRCs good; next best 9600 8N1: 12 frames heard, 12 CRCs good"},
      {"one good frame is no evidence", {{n9600, 300, 30, 1}}, V::no_frames, 0, "bytes heard, but no frame passed"},
      {"no traffic", {{n9600, 0, 0, 0}, {e9600, 0, 0, 0}}, V::no_traffic, 0, "no byte heard at any setting"},
      {"nothing tried", {}, V::no_traffic, 0, "no byte heard"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const monitor::LineChoice choice = monitor::choose_line(row.trials);
    EXPECT_EQ(choice.verdict, row.verdict);
    // Without a choice the index means nothing and is not compared.
    if (row.verdict == V::chosen) {
      EXPECT_EQ(choice.chosen, row.chosen);
      EXPECT_EQ(choice.evidence, row.evidence);
    } else {
      // rfind from position 0 tests how the text begins, so the evidence may go on after these
      // words.
      EXPECT_EQ(choice.evidence.rfind(row.evidence, 0), 0u) << choice.evidence;
    }
  }
}

TEST(ChooseLine, FromWhatTheFramerHeardAtEachSetting) {
  // At the right setting the rounds; at a wrong one what a UART makes of
  // them, here bytes of no pattern.
  std::vector<Send> rounds;
  // Three rounds of four frames are the 12 good CRCs expected below.
  for (int i = 0; i < 3; ++i)
    for (const Send& s : a_round(10000)) rounds.push_back(s);
  std::vector<Send> garbage;
  // A fixed seed makes the same 360 bytes on every run, so the count of zero good CRCs does not
  // depend on luck.
  unsigned seed = 12345;
  for (int i = 0; i < 40; ++i) {
    Bytes b;
    // Takes the top byte of each step, as the low bits of such a generator repeat after a short
    // period.
    for (int j = 0; j < 9; ++j) b.push_back(static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24));
    garbage.push_back(Send{b, 10000});
  }
  std::vector<monitor::Trial> trials;
  const std::pair<LineSettings, const std::vector<Send>*> heard[] = {{{19200, 8, 'N', 1}, &garbage},
                                                                     {{9600, 8, 'N', 1}, &rounds}};
  for (const auto& [line, sends] : heard) {
    monitor::MonitorSettings settings;
    settings.line = line;
    monitor::LineMonitor listener(settings);
    const std::vector<Read> reads = deliver(*sends, line, Delivery::each_byte);
    // reads.size() serves as the number of bytes because each_byte puts one byte in a read;
    // another delivery would make it too small.
    trials.push_back(monitor::tally(line, reads.size(), listen(listener, reads).frames));
  }
  EXPECT_EQ(trials[0].crc_good, 0u);
  EXPECT_EQ(trials[1].crc_good, 12u);
  EXPECT_EQ(trials[1].frames, 12u);
  const monitor::LineChoice choice = monitor::choose_line(trials);
  ASSERT_EQ(choice.verdict, monitor::LineChoice::Verdict::chosen);
  EXPECT_EQ(choice.chosen, 1u);
}

}  // namespace
}  // namespace line_script
