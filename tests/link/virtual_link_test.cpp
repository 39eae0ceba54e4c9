// SPDX-License-Identifier: Apache-2.0
// The link in virtual time (tests/link/virtual_line.h): its own deadline,
// what it waits for before a request, how it tells a silent try's late answer
// from the next request's, the cause it names for every failure, retries, the
// caller's interrupt and what it tells its tap. Each byte comes exactly when
// the case says, so times are asserted exactly and nothing sleeps.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/kvxlink.h"
#include "modbus/protocol.h"
#include "standin/standin.h"
#include "tests/link/fair_answers.h"
#include "tests/link/recording_device.h"
#include "tests/link/virtual_line.h"

namespace {

using Framing = MeterSide::Framing;
using Bytes = MeterSide::Bytes;
using Writes = std::vector<MeterSide::Write>;
using fair_answers::fair;
using fair_answers::ms_between;
using fair_answers::signature;
using kvxlink::Cause;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr int timeout_ms = 100;

// A Modbus TCP frame under the request's transaction and unit whose header
// gives `mbap_length`: a function code 3 and zeros after it.
Bytes tcp_frame_of_length(const MeterSide::Request& r, int mbap_length) {
  Bytes out{static_cast<std::uint8_t>(r.transaction >> 8), static_cast<std::uint8_t>(r.transaction), 0,      0,
            static_cast<std::uint8_t>(mbap_length >> 8),   static_cast<std::uint8_t>(mbap_length),   r.unit, 0x03};
  out.resize(static_cast<std::size_t>(6 + mbap_length), 0);
  return out;
}

class Virtual : public ::testing::Test {
 protected:
  void SetUp() override { standin::set_recording(false); }
  void TearDown() override {
    link.reset();
    standin::set_recording(true);
  }

  // RTU at 9600 8N1 (t3.5 3.65 ms), a timeout of 100 ms.
  void start(Framing framing, MeterSide::Script script, kvxlink::Settings settings = {}) {
    link.reset();  // its port is on the old line
    line = std::make_unique<VirtualLine>(framing, std::move(script));
    settings.transport =
        framing == Framing::tcp ? kvxlink::Settings::Transport::tcp : kvxlink::Settings::Transport::rtu;
    settings.device = "/dev/virtual";
    if (settings.timeout_ms == kvxlink::Settings{}.timeout_ms) settings.timeout_ms = timeout_ms;
    link = std::make_unique<kvxlink::Link>(settings, line->port());
    ASSERT_TRUE(link->open()) << link->last_error();
  }
  // One request of `device` performed, from the queue.
  void read(RecordingDevice& d, int address = 5505, int count = 8) {
    d.modbus_read_registers(address, count);
    link->service(d);
  }
  double gap() const { return link->frame_gap_ms(); }

  std::unique_ptr<VirtualLine> line;
  std::unique_ptr<kvxlink::Link> link;
};

// The link's deadline runs from before the request is written, by the link's
// own clock: an answer the framing accepts but that was complete only after it
// is late, however the thread came to see it.
TEST_F(Virtual, TheLinksOwnDeadlineDecides) {
  struct Case {
    const char* what;
    microseconds send_time;   // the request's write takes this long
    microseconds answer_due;  // the answer is due this long after the write ended
    microseconds held_up;     // the wait that sees it returns this much late
    Cause cause;
  };
  const Case cases[] = {
      {"in time", microseconds(0), milliseconds(99), microseconds(0), Cause::none},
      {"complete exactly at the deadline", microseconds(0), milliseconds(100), microseconds(0), Cause::none},
      {"seen exactly at the deadline after a hold-up", microseconds(0), milliseconds(60), milliseconds(40),
       Cause::none},
      {"complete at the deadline after a slow write", milliseconds(30), milliseconds(70), microseconds(0), Cause::none},
      {"past the deadline", microseconds(0), milliseconds(101), microseconds(0), Cause::late},
      {"past the deadline and the late window after it", microseconds(0), milliseconds(201), microseconds(0),
       Cause::silent},
      {"whole in time but seen only after the deadline", microseconds(0), milliseconds(60), milliseconds(50),
       Cause::late},
      {"seen after a short hold-up, still in time", microseconds(0), milliseconds(60), milliseconds(30), Cause::none},
      {"in time after a slow write", milliseconds(30), milliseconds(69), microseconds(0), Cause::none},
      {"past the deadline counted from before a slow write", milliseconds(30), milliseconds(80), microseconds(0),
       Cause::late},
  };
  for (const Case& c : cases) {
    for (Framing f : {Framing::tcp, Framing::rtu}) {
      SCOPED_TRACE(std::string(c.what) + (f == Framing::tcp ? " (tcp)" : " (rtu)"));
      start(f, [f, &c](const MeterSide::Request& r) { return Writes{{c.answer_due, fair(f, r)}}; });
      line->set_send_time(c.send_time);
      line->hold_up_next_wait(c.held_up);
      RecordingDevice device;
      read(device);
      EXPECT_EQ(link->last_cause(), c.cause) << link->last_error();
      EXPECT_EQ(device.answers.size(), c.cause == Cause::none ? 1u : 0u);
      EXPECT_EQ(device.errors, c.cause == Cause::none ? 0 : 1);
      if (c.cause != Cause::none) {
        EXPECT_EQ(link->stats().count(c.cause), 1u);
      }
    }
  }
}

// What the next request waits for after each kind of outcome: t3.5 after an
// answer and after a try that heard nothing; a whole timeout of quiet after a
// failure in which bytes were heard, so that their rest is heard out. (The
// next request reads another block: after a silent try, an answer alike to
// its own could also be the silent try's.)
TEST_F(Virtual, WhatTheNextRtuRequestWaitsFor) {
  struct Case {
    const char* what;
    std::function<Writes(const MeterSide::Request&)> first;  // the meter's answer to request 1
    Cause cause;
    bool whole_timeout;  // the next request waits a timeout of quiet, not t3.5
  };
  const Case cases[] = {
      {"an answer",
       [](const MeterSide::Request& r) {
         return Writes{{{}, fair(Framing::rtu, r)}};
       },
       Cause::none, false},
      {"an exception",
       [](const MeterSide::Request& r) {
         return Writes{{{}, MeterSide::exception(Framing::rtu, r, 2)}};
       },
       Cause::exception, false},
      {"silence", [](const MeterSide::Request&) { return Writes{}; }, Cause::silent, false},
      {"noise",
       [](const MeterSide::Request&) {
         return Writes{{{}, Bytes{0x44, 0x9A, 0x01, 0x02, 0x03}}};
       },
       Cause::garbled, true},
      {"half an answer",
       [](const MeterSide::Request& r) {
         Bytes half = fair(Framing::rtu, r);
         half.resize(half.size() / 2);
         return Writes{{{}, half}};
       },
       Cause::late, true},
      {"another unit's answer",
       [](const MeterSide::Request& r) {
         MeterSide::Request other = r;
         other.unit = 9;
         return Writes{{{}, fair(Framing::rtu, other)}};
       },
       Cause::mismatched, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(Framing::rtu, [&c](const MeterSide::Request& r) {
      return r.serial == 1 ? c.first(r) : Writes{{{}, fair(Framing::rtu, r)}};
    });
    RecordingDevice device;
    read(device);
    EXPECT_EQ(link->last_cause(), c.cause) << link->last_error();
    const kvxlink::Clock::time_point ended = line->now();
    const double line_before = link->stats().line_wait_ms;
    read(device, 5069, 4);
    ASSERT_EQ(line->requests().size(), 2u);
    ASSERT_FALSE(device.answers.empty()) << link->last_error();
    EXPECT_EQ(device.answers.back().words, signature(2, 4));
    const double waited = ms_between(ended, line->requests()[1].arrived);
    EXPECT_NEAR(waited, c.whole_timeout ? timeout_ms : gap(), 0.01);
    EXPECT_NEAR(link->stats().line_wait_ms - line_before, waited, 0.01) << "the wait is the line's time";
  }
}

// A dead unit costs one timeout a try: once it has been silent twice in a
// row, its tries follow each other at the timeout and t3.5, nothing more. The
// first silence may be a request lost, or a slow meter: the try listens on for
// a timeout more, for a late answer, and the next alike request waits until
// an answer could no longer come, a timeout after the try's end, as it would
// after any failure.
TEST_F(Virtual, ADeadUnitCostsOneTimeoutATry) {
  start(Framing::rtu, [](const MeterSide::Request&) { return Writes{}; });
  RecordingDevice device;
  for (int i = 0; i < 5; ++i) read(device);
  const auto& seen = line->requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_NEAR(ms_between(seen[0].arrived, seen[1].arrived), 3 * timeout_ms, 0.01);
  for (std::size_t i = 2; i < seen.size(); ++i)
    EXPECT_NEAR(ms_between(seen[i - 1].arrived, seen[i].arrived), timeout_ms + gap(), 0.01) << i;
  EXPECT_EQ(link->stats().count(Cause::silent), 5u);
}

// After a try that heard nothing the next request goes out after t3.5 (here
// to a unit silent twice before, taken for absent); the silent try's answer
// may still come. It is never taken for the next one's:
// it is known by its unit or shape, or, where both requests are alike, by
// coming first (the meter answers in the order it is asked), with the next
// request's answer after it; an alike answer that comes alone could be either
// and fails the request. Late answers are due 30 ms after the silent try gave
// up.
TEST_F(Virtual, ASilentTrysLateAnswerIsNeverTakenForTheNext) {
  struct Case {
    const char* what;
    bool first_answered;  // late; else never
    int second_unit;
    int second_count;
    bool second_answered;            // the meter answers the second request
    std::vector<std::uint16_t> got;  // what the second request hands over; empty: it fails
    Cause cause;
  };
  const Case cases[] = {
      {"alike, answered after the late one", true, 1, 8, true, signature(4, 8), Cause::none},
      {"alike, the meter drops it", true, 1, 8, false, {}, Cause::late},
      {"alike, only the second one answered", false, 1, 8, true, {}, Cause::late},
      {"to another unit", true, 2, 8, true, signature(4, 8), Cause::none},
      {"of another shape", true, 1, 4, true, signature(4, 4), Cause::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(Framing::rtu, [&c](const MeterSide::Request& r) {
      if (r.serial <= 2 || (r.serial == 3 && !c.first_answered)) return Writes{};
      if (r.serial == 3) return Writes{{milliseconds(timeout_ms + 30), fair(Framing::rtu, r)}};
      if (r.serial == 4 && !c.second_answered) return Writes{};
      return Writes{{{}, fair(Framing::rtu, r)}};
    });
    RecordingDevice first;
    RecordingDevice second;
    first.slave_id = 1;
    second.slave_id = c.second_unit;
    for (int i = 0; i < 3; ++i) read(first);
    EXPECT_EQ(link->last_cause(), Cause::silent);
    read(second, 5505, c.second_count);
    EXPECT_EQ(link->last_cause(), c.cause) << link->last_error();
    EXPECT_TRUE(first.answers.empty());
    if (c.got.empty()) {
      EXPECT_TRUE(second.answers.empty());
      EXPECT_EQ(second.errors, 1);
    } else {
      ASSERT_EQ(second.answers.size(), 1u) << link->last_error();
      EXPECT_EQ(second.answers[0].words, c.got);
    }
    EXPECT_NEAR(ms_between(line->requests()[2].arrived, line->requests()[3].arrived), timeout_ms + gap(), 0.01)
        << "the second request did not wait for the first one's answer";
    EXPECT_EQ(link->stats().discarded, fair(Framing::rtu, line->requests()[c.first_answered ? 2 : 3]).size());
    // And the line is in step for the next request.
    RecordingDevice third;
    read(third);
    ASSERT_EQ(third.answers.size(), 1u) << link->last_error();
    EXPECT_EQ(third.answers[0].words, signature(5, 8));
  }
}

// A first silence listens on for a timeout more; an answer that comes only
// after that, within a timeout of the try's end, is heard out before the next
// alike request and never taken for its answer.
TEST_F(Virtual, AnAnswerAfterTheLateWindowIsNeverTakenForTheNext) {
  start(Framing::rtu, [](const MeterSide::Request& r) {
    return Writes{{milliseconds(r.serial == 1 ? 2 * timeout_ms + 50 : 0), fair(Framing::rtu, r)}};
  });
  RecordingDevice device;
  read(device);
  EXPECT_EQ(link->last_cause(), Cause::silent);
  read(device);
  ASSERT_EQ(device.answers.size(), 1u) << link->last_error();
  EXPECT_EQ(device.answers[0].words, signature(2, 8));
  EXPECT_GT(link->stats().discarded, 0u);
}

// Request 1's answer comes after its deadline: within t3.5 or later, of the
// same shape as the next request's. The try listens on and hears it late;
// then a timeout of quiet before the next request.
TEST_F(Virtual, ALateAnswerIsHeardOutWithATimeoutOfQuiet) {
  for (int late_ms : {1, 30}) {
    SCOPED_TRACE("answered " + std::to_string(late_ms) + " ms after the try gave up");
    start(Framing::rtu, [late_ms](const MeterSide::Request& r) {
      return Writes{{milliseconds(r.serial == 1 ? timeout_ms + late_ms : 0), fair(Framing::rtu, r)}};
    });
    RecordingDevice device;
    for (int i = 0; i < 3; ++i) read(device);
    EXPECT_EQ(device.errors, 1);
    ASSERT_EQ(device.answers.size(), 2u);
    EXPECT_EQ(device.answers[0].words, signature(2, 8));
    EXPECT_EQ(device.answers[1].words, signature(3, 8));
    const auto& seen = line->requests();
    EXPECT_EQ(link->stats().count(Cause::late), 1u);
    EXPECT_NEAR(ms_between(seen[0].arrived, seen[1].arrived), timeout_ms + late_ms + timeout_ms, 0.01);
  }
}

// After an answer the next request waits t3.5 and whatever is asked on top,
// from the answer's last byte; the waits are counted as the line's.
TEST_F(Virtual, RtuRequestsWaitForTheGapAfterEachAnswer) {
  for (int extra_ms : {0, 15}) {
    SCOPED_TRACE("extra gap " + std::to_string(extra_ms) + " ms");
    kvxlink::Settings settings;
    settings.extra_gap_ms = extra_ms;
    start(
        Framing::rtu,
        [](const MeterSide::Request& r) {
          return Writes{{milliseconds(2), fair(Framing::rtu, r)}};
        },
        settings);
    EXPECT_NEAR(gap(), 3.5 * 10 / 9.6 + extra_ms, 1e-9);
    RecordingDevice device;
    read(device, 5505, 2);
    const double before = link->stats().line_wait_ms;  // what the first request waited for
    for (int i = 1; i < 6; ++i) read(device, 5505 + i, 2);
    ASSERT_EQ(device.answers.size(), 6u);
    const auto& seen = line->requests();
    ASSERT_EQ(seen.size(), 6u);
    for (std::size_t i = 1; i < seen.size(); ++i)
      EXPECT_NEAR(ms_between(seen[i - 1].answered, seen[i].arrived), gap(), 0.01) << "request " << i + 1;
    EXPECT_NEAR(link->stats().line_wait_ms - before, 5 * gap(), 0.01);
  }
}

// Every failure is counted under exactly one cause, the causes add up to the
// errors, and the line says what it was and what to try.
TEST_F(Virtual, EachFailureNamesItsCause) {
  using Script = std::function<Writes(Framing, const MeterSide::Request&)>;
  struct Case {
    const char* what;
    Framing framing;
    Script answer;
    std::function<void(VirtualLine&, kvxlink::Link&, RecordingDevice&)> request;
    Cause cause;
    const char* words;
  };
  const auto read_64 = [](VirtualLine&, kvxlink::Link& link, RecordingDevice& d) {
    d.modbus_read_registers(5505, 64);
    link.service(d);
  };
  const auto write_one = [](VirtualLine&, kvxlink::Link& link, RecordingDevice& d) {
    d.modbus_write_register(4000, 1);
    link.service(d);
  };
  const auto other_unit = [](Framing f, const MeterSide::Request& r) {
    MeterSide::Request other = r;
    other.unit = 9;
    return Writes{{{}, fair(f, other)}};
  };
  const auto silent = [](Framing, const MeterSide::Request&) { return Writes{}; };
  const auto exception = [](int code) {
    return [code](Framing f, const MeterSide::Request& r) { return Writes{{{}, MeterSide::exception(f, r, code)}}; };
  };
  const Case cases[] = {
      {"silence on RTU", Framing::rtu, silent, read_64, Cause::silent,
       "read 64 at 5505: no answer within 100 ms: check the unit id, line settings, A/B wiring; `--scan` finds meters"},
      {"silence on TCP", Framing::tcp, silent, read_64, Cause::silent,
       "no answer within 100 ms: check the unit id and the gateway's settings; `--scan` finds meters"},
      {"noise on RTU", Framing::rtu,
       [](Framing, const MeterSide::Request&) {
         return Writes{{{}, Bytes{0x44, 0x9A, 0x10, 0x00, 0xFE}}, {microseconds(500), Bytes{0x31, 0x7F, 0x00, 0x55}}};
       },
       read_64, Cause::garbled, "9 bytes, no valid answer: usually line speed or parity; try `--scan --scan-lines`"},
      {"an answer from unit 1 with a broken CRC", Framing::rtu,
       [](Framing f, const MeterSide::Request& r) {
         Bytes b = fair(f, r);
         b.back() ^= 0x40;
         return Writes{{{}, b}};
       },
       read_64, Cause::garbled, "133 bytes, no valid answer"},
      {"another unit's answer on RTU", Framing::rtu, other_unit, read_64, Cause::mismatched,
       "answer from unit 9, not 1: another device answered"},
      {"another unit's answer on TCP", Framing::tcp, other_unit, read_64, Cause::mismatched,
       "answer from unit 9, not 1"},
      {"another transaction's answer", Framing::tcp,
       [](Framing f, const MeterSide::Request& r) {
         MeterSide::Request other = r;
         other.transaction = static_cast<std::uint16_t>(r.transaction + 7);
         return Writes{{{}, fair(f, other)}};
       },
       read_64, Cause::mismatched, "answer to transaction 8, not 1"},
      {"a web server on the port", Framing::tcp,
       [](Framing, const MeterSide::Request&) {
         const std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
         return Writes{{{}, Bytes(reply.begin(), reply.end())}};
       },
       read_64, Cause::not_modbus,
       "the peer does not speak Modbus TCP: it sent \"HTTP/1.1 400 Bad Request\" (answer with protocol id 21584, not "
       "0); check the port (Modbus TCP is usually 502)"},
      {"a header one past the longest frame", Framing::tcp,
       [](Framing, const MeterSide::Request& r) {
         return Writes{{{}, tcp_frame_of_length(r, 255)}};
       },
       read_64, Cause::not_modbus,
       "the peer does not speak Modbus TCP (answer with length 255, which no Modbus frame has)"},
      {"a header of the longest frame", Framing::tcp,
       [](Framing, const MeterSide::Request& r) {
         return Writes{{{}, tcp_frame_of_length(r, 254)}};
       },
       read_64, Cause::mismatched, "answer with 0 bytes of registers, not 128"},
      {"the peer hangs up", Framing::tcp, silent,
       [](VirtualLine& line, kvxlink::Link& link, RecordingDevice& d) {
         line.hang_up(milliseconds(5));
         d.modbus_read_registers(5505, 64);
         link.service(d);
       },
       Cause::line_down, "read 64 at 5505: the peer closed the connection"},
      {"the connection refused", Framing::tcp, silent,
       [](VirtualLine& line, kvxlink::Link& link, RecordingDevice& d) {
         link.close();
         line.refuse_openings(1, "cannot connect to 127.0.0.1:502: connection refused");
         d.modbus_read_registers(5505, 64);
         link.service(d);
       },
       Cause::line_down, "read 64 at 5505: cannot connect to 127.0.0.1:502: connection refused"},
      {"an exception to a write", Framing::rtu, exception(2), write_one, Cause::exception,
       "write 1 at 4000: the meter refused the write: exception 2, illegal data address"},
      {"an exception to a read", Framing::tcp, exception(4), read_64, Cause::exception,
       "the meter refused the read: exception 4, server device failure"},
      {"a gateway with no device at the unit", Framing::tcp, exception(11), read_64, Cause::no_device,
       "the gateway reports no device at unit 1 (exception 11, gateway target device failed to respond)"},
      {"a gateway with no path", Framing::tcp, exception(10), read_64, Cause::no_device,
       "the gateway reports no device at unit 1 (exception 10, gateway path unavailable)"},
      {"an answer dripped past the timeout and the late window", Framing::rtu,
       [](Framing f, const MeterSide::Request& r) {
         const Bytes whole = fair(f, r);
         return Writes{{{}, Bytes(whole.begin(), whole.begin() + 50)},
                       {milliseconds(250), Bytes(whole.begin() + 50, whole.end())}};
       },
       read_64, Cause::late, "answer not complete within 100 ms (50 of 133 bytes)"},
      {"an answer completed after the timeout", Framing::rtu,
       [](Framing f, const MeterSide::Request& r) {
         const Bytes whole = fair(f, r);
         return Writes{{{}, Bytes(whole.begin(), whole.begin() + 50)},
                       {milliseconds(150), Bytes(whole.begin() + 50, whole.end())}};
       },
       read_64, Cause::late, "read 64 at 5505: answer 150 ms after the request: try --timeout 200"},
      {"a whole answer after the timeout on TCP", Framing::tcp,
       [](Framing f, const MeterSide::Request& r) {
         return Writes{{milliseconds(130), fair(f, r)}};
       },
       read_64, Cause::late, "read 64 at 5505: answer 130 ms after the request: try --timeout 200"},
      {"another unit's answer after the timeout", Framing::rtu,
       [](Framing f, const MeterSide::Request& r) {
         MeterSide::Request other = r;
         other.unit = 9;
         return Writes{{milliseconds(130), fair(f, other)}};
       },
       read_64, Cause::silent, "no answer within 100 ms"},
      {"a line that never goes quiet", Framing::rtu, silent,
       [](VirtualLine& line, kvxlink::Link& link, RecordingDevice& d) {
         for (int i = 0; i < 8000; ++i) line.write(microseconds(500 * i), Bytes{0xFF});
         d.modbus_read_registers(5505, 64);
         link.service(d);
       },
       Cause::busy, "the line does not go quiet"},
      {"a read past Modbus limits", Framing::rtu, silent,
       [](VirtualLine&, kvxlink::Link& link, RecordingDevice& d) {
         d.modbus_read_registers(5505, 126);
         link.service(d);
       },
       Cause::over_limits, "outside Modbus limits (address 5505, count 126), never sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.framing, [&c](const MeterSide::Request& r) { return c.answer(c.framing, r); });
    RecordingDevice device;
    c.request(*line, *link, device);
    EXPECT_EQ(device.errors, 1);
    EXPECT_EQ(link->last_cause(), c.cause) << link->last_error();
    EXPECT_NE(link->last_error().find(c.words), std::string::npos) << link->last_error();
    const kvxlink::Stats& s = link->stats();
    EXPECT_EQ(s.errors, 1u);
    std::uint64_t sum = 0;
    for (Cause cause : kvxlink::failure_causes) sum += s.count(cause);
    EXPECT_EQ(sum, s.errors);
    EXPECT_EQ(s.count(c.cause), 1u);
    EXPECT_EQ(s.requests, s.answered + s.errors + s.interrupted);
  }
}

// Scanning: an exception is a device there, but a gateway's 10 and 11 say
// there is none.
TEST_F(Virtual, ProbeUnitTakesAGatewaysNoDeviceForNoDevice) {
  start(Framing::tcp, [](const MeterSide::Request& r) {
    const int code = r.unit == 5 ? 11 : r.unit == 6 ? 10 : 2;
    return Writes{{{}, MeterSide::exception(Framing::tcp, r, code)}};
  });
  EXPECT_EQ(link->probe_unit(5, 5505, 50), kvxlink::Presence::no_device);
  EXPECT_EQ(link->probe_unit(6, 5505, 50), kvxlink::Presence::no_device);
  EXPECT_EQ(link->probe_unit(7, 5505, 50), kvxlink::Presence::exception);
  EXPECT_EQ(link->last_exception(), 2);
  EXPECT_EQ(link->stats().count(Cause::no_device), 2u);
  EXPECT_EQ(link->stats().count(Cause::exception), 1u);
}

// A meter that answers 1200 ms after each request, polled with a timeout of
// 1000 ms: every request fails as late, never as silent, and says which
// timeout would have done; the statistics count it so.
TEST_F(Virtual, ALateAnswerIsNamedWithTheTimeoutThatWouldDo) {
  for (Framing f : {Framing::tcp, Framing::rtu}) {
    SCOPED_TRACE(f == Framing::tcp ? "tcp" : "rtu");
    // The fixture's own timeout set aside: this one is the default's.
    link.reset();
    line = std::make_unique<VirtualLine>(f, [f](const MeterSide::Request& r) {
      return Writes{{milliseconds(1200), fair(f, r)}};
    });
    kvxlink::Settings settings;
    settings.transport = f == Framing::tcp ? kvxlink::Settings::Transport::tcp : kvxlink::Settings::Transport::rtu;
    settings.device = "/dev/virtual";
    settings.timeout_ms = 1000;
    link = std::make_unique<kvxlink::Link>(settings, line->port());
    ASSERT_TRUE(link->open());
    RecordingDevice device;
    for (int i = 0; i < 3; ++i) {
      read(device);
      EXPECT_EQ(link->last_cause(), Cause::late);
      EXPECT_EQ(link->last_reason(), "answer 1200 ms after the request: try --timeout 1500");
    }
    EXPECT_TRUE(device.answers.empty());
    EXPECT_EQ(device.errors, 3);
    EXPECT_EQ(link->stats().count(Cause::late), 3u);
    EXPECT_EQ(link->stats().count(Cause::silent), 0u);
  }
}

// The timeout to try: a fifth more than was seen, up to a whole 100 ms.
TEST(SuggestedTimeout, AFifthMoreRoundedUpToAHundred) {
  const struct {
    double seen;
    int suggested;
  } cases[] = {{1204.0, 1500}, {1200.0, 1500}, {1250.0, 1500}, {1251.0, 1600}, {150.0, 200},
               {101.0, 200},   {0.3, 100},     {0.0, 100},     {83.3, 100},    {5000.0, 6000}};
  for (const auto& c : cases) EXPECT_EQ(kvxlink::suggested_timeout_ms(c.seen), c.suggested) << c.seen;
}

// An RTU request frame from another master: unit, read of 2 at 5505, CRC.
Bytes other_request(std::uint8_t unit) {
  Bytes frame{unit, 0x03, 0x15, 0x81, 0x00, 0x02, 0, 0};
  modbus::put_crc(frame.data() + 6, modbus::crc16(frame.data(), 6));
  return frame;
}

// Before its first request, and after opening the line again, the link
// listens for a frame's time: another master talking is heard and named when
// a request then fails, instead of the line speed. The speed-or-parity hint
// is given only while no frame on the line setting has passed its CRC.
TEST_F(Virtual, AnotherMasterOnTheLineIsHeardAndNamed) {
  const auto noise = [](const MeterSide::Request&) { return Writes{{{}, Bytes{0x44, 0x9A, 0x10, 0x00, 0xFE}}}; };
  struct Case {
    const char* what;
    std::function<void(VirtualLine&)> before;  // what the line carries before the first request
    bool answered_first;                       // the meter answers request 1, and sends noise for request 2
    const char* hint;
  };
  const Case cases[] = {
      {"a quiet line", [](VirtualLine&) {}, false, "5 bytes, no valid answer: usually line speed or parity"},
      {"another master polling unit 5",
       [](VirtualLine& l) {
         l.write(milliseconds(0), other_request(5));
         l.write(milliseconds(120), other_request(5));
         l.write(milliseconds(240), other_request(6));
       },
       false,
       "5 bytes, no valid answer: another master is talking on this line (heard 24 bytes: 3 requests to units 5, 6 "
       "before the first request)"},
      {"bytes that make no frame",
       [](VirtualLine& l) {
         l.write(milliseconds(10), Bytes{0x01, 0x02, 0x03});
       },
       false,
       "5 bytes, no valid answer: the line was not quiet before the first request (heard 3 bytes before the first "
       "request)"},
      {"noise after an answer that passed its CRC", [](VirtualLine&) {}, true,
       "5 bytes, no valid answer: noise on the line, not its speed or parity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(Framing::rtu, [&c, noise](const MeterSide::Request& r) {
      return c.answered_first && r.serial == 1 ? Writes{{{}, fair(Framing::rtu, r)}} : noise(r);
    });
    c.before(*line);
    RecordingDevice device;
    const kvxlink::Clock::time_point opened = line->now();
    read(device);
    if (c.answered_first) read(device);
    EXPECT_EQ(link->last_cause(), Cause::garbled);
    EXPECT_EQ(link->last_reason().rfind(c.hint, 0), 0u) << link->last_reason();
    // The first request went out after a frame's time of quiet: 256
    // characters, 266.7 ms at 9600 8N1.
    EXPECT_GE(ms_between(opened, line->requests()[0].arrived), 256 * 10 / 9.6 - 0.01);
  }
}

// Scanning listens on past no try's timeout: a slow unit's late answer is
// heard during the next try (RTU: told by its unit; TCP: by its transaction,
// on the connection the silent try kept), or after the last try by
// hear_out(), and the scanner learns the unit and how late it was.
TEST_F(Virtual, AScanHearsTheLateAnswersOfSlowUnits) {
  for (Framing f : {Framing::tcp, Framing::rtu}) {
    SCOPED_TRACE(f == Framing::tcp ? "tcp" : "rtu");
    // Units 3 and 5 answer 150 ms after the request; the others not at all.
    start(f, [f](const MeterSide::Request& r) {
      if (r.unit == 3 || r.unit == 5) return Writes{{milliseconds(150), fair(f, r)}};
      return Writes{};
    });
    std::vector<kvxlink::LateAnswer> late;
    for (int unit = 1; unit <= 5; ++unit) {
      EXPECT_EQ(link->probe_unit(unit, 5505, 116), kvxlink::Presence::silent) << unit;
      for (const kvxlink::LateAnswer& a : link->take_late_answers()) late.push_back(a);
    }
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].unit, 3);
    EXPECT_NEAR(late[0].after_ms, 150.0, 0.01);
    link->hear_out();
    late = link->take_late_answers();
    ASSERT_EQ(late.size(), 1u) << "the last unit's late answer";
    EXPECT_EQ(late[0].unit, 5);
    EXPECT_NEAR(late[0].after_ms, 150.0, 0.01);
    EXPECT_EQ(link->stats().count(Cause::silent), 5u);
    EXPECT_TRUE(link->take_late_answers().empty());
  }
}

// --read's one read, outside any device: holding or input registers as
// asked, the words as they came, the link's causes when it fails, and nothing
// on the line outside Modbus limits.
TEST_F(Virtual, ARawReadOfHoldingOrInputRegisters) {
  for (Framing f : {Framing::tcp, Framing::rtu}) {
    SCOPED_TRACE(f == Framing::tcp ? "tcp" : "rtu");
    // Input registers hold the request's number plus 1000; unit 9 refuses.
    start(f, [f](const MeterSide::Request& r) {
      if (r.unit == 9) return Writes{{{}, MeterSide::exception(f, r, 2)}};
      if (r.unit == 8) return Writes{};
      const int base = r.function == 0x04 ? 1000 : 0;
      return Writes{{{}, MeterSide::read_answer(f, r, signature(base + r.serial, r.count))}};
    });
    std::vector<std::uint16_t> words;
    ASSERT_EQ(link->read_registers(1, 3, 5505, 2, words), Cause::none) << link->last_error();
    EXPECT_EQ(words, signature(1, 2));
    ASSERT_EQ(link->read_registers(1, 4, 5505, 125, words), Cause::none) << link->last_error();
    EXPECT_EQ(words, signature(1002, 125));
    const std::vector<MeterSide::Request>& sent = line->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].function, 0x04);
    EXPECT_EQ(sent[1].address, 5505);
    EXPECT_EQ(sent[1].count, 125);

    EXPECT_EQ(link->read_registers(9, 4, 5505, 2, words), Cause::exception);
    EXPECT_EQ(link->last_reason(), "the meter refused the read: exception 2, illegal data address");
    EXPECT_TRUE(words.empty());
    EXPECT_EQ(link->read_registers(8, 3, 5505, 2, words), Cause::silent);
    EXPECT_EQ(link->last_error().rfind("read 2 at 5505: no answer within 100 ms", 0), 0u) << link->last_error();

    const struct {
      int unit, function, address, count;
    } refused[] = {{1, 3, 5505, 126}, {1, 4, 5505, 0}, {1, 4, 65535, 2},
                   {1, 6, 5505, 1},   {1, 3, -1, 1},   {256, 3, 5505, 1}};
    for (const auto& r : refused) {
      EXPECT_EQ(link->read_registers(r.unit, r.function, r.address, r.count, words), Cause::over_limits)
          << r.unit << " " << r.function << " " << r.address << " " << r.count;
    }
    EXPECT_EQ(line->requests().size(), 4u) << "a read outside Modbus limits went to the line";
    EXPECT_EQ(link->stats().requests, 10u);
    EXPECT_EQ(link->stats().count(Cause::over_limits), 6u);
  }
}

TEST_F(Virtual, RetriesTryAgainWhatGotNoValidAnswerOnly) {
  struct Case {
    const char* what;
    std::function<Writes(const MeterSide::Request&)> first;  // request 1's fate; the others are answered
    int retries;
    Cause cause;
    std::size_t tries;
  };
  const Case cases[] = {
      {"silent once, one retry", [](const MeterSide::Request&) { return Writes{}; }, 1, Cause::none, 2},
      {"silent once, no retry", [](const MeterSide::Request&) { return Writes{}; }, 0, Cause::silent, 1},
      {"an exception is the meter's verdict",
       [](const MeterSide::Request& r) {
         return Writes{{{}, MeterSide::exception(Framing::rtu, r, 2)}};
       },
       3, Cause::exception, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvxlink::Settings settings;
    settings.retries = c.retries;
    start(
        Framing::rtu,
        [&c](const MeterSide::Request& r) {
          return r.serial == 1 ? c.first(r) : Writes{{{}, fair(Framing::rtu, r)}};
        },
        settings);
    RecordingDevice device;
    read(device);
    EXPECT_EQ(link->last_cause(), c.cause) << link->last_error();
    EXPECT_EQ(line->requests().size(), c.tries);
    EXPECT_EQ(link->stats().retries, c.tries - 1);
    EXPECT_EQ(link->stats().requests, 1u);
    EXPECT_EQ(link->stats().errors, c.cause == Cause::none ? 0u : 1u);
  }
}

// The caller's interrupt ends a request or a wait for quiet when it comes,
// whatever the timeout; it is counted apart from the meter's failures.
TEST_F(Virtual, AnInterruptEndsAWaitWhenItComes) {
  kvxlink::Settings settings;
  settings.timeout_ms = 30000;
  struct Case {
    const char* what;
    bool after_a_failure;  // interrupted in the wait for quiet that follows one
  };
  for (const Case& c : {Case{"a request", false}, Case{"a wait for quiet", true}}) {
    SCOPED_TRACE(c.what);
    start(
        Framing::rtu,
        [](const MeterSide::Request& r) {
          return r.serial == 1 ? Writes{{{}, Bytes{0x01, 0x9A}}} : Writes{};  // noise: a timeout of quiet follows
        },
        settings);
    RecordingDevice device;
    if (c.after_a_failure) read(device);
    const kvxlink::Clock::time_point asked = line->now();
    line->interrupt(milliseconds(50));
    read(device);
    EXPECT_EQ(link->last_cause(), Cause::interrupted) << link->last_error();
    EXPECT_EQ(ms_between(asked, line->now()), 50.0);
    EXPECT_EQ(link->stats().interrupted, 1u);
    EXPECT_EQ(link->stats().errors, c.after_a_failure ? 1u : 0u);
    EXPECT_EQ(link->probe_unit(3, 5505, 1000), kvxlink::Presence::interrupted) << "it holds until drained";
  }
}

// The tap hears every frame both ways, what made no frame, timeouts, and
// the line opened and closed, with wall-clock times.
TEST_F(Virtual, TheTapHearsWhatCrossedTheLine) {
  struct Heard : kvxlink::Tap {
    void event(const kvxlink::TapEvent& e) override {
      events.push_back({e.kind, Bytes(e.bytes, e.bytes + e.length), e.unit, e.when, e.remote_port});
    }
    struct Event {
      kvxlink::TapEvent::Kind kind;
      Bytes bytes;
      int unit;
      std::chrono::system_clock::time_point when;
      std::uint16_t remote_port;
    };
    std::vector<Event> events;
  } tap;
  start(Framing::tcp, [](const MeterSide::Request& r) {
    if (r.serial == 2) return Writes{};
    Bytes answer = fair(Framing::tcp, r);
    answer.push_back(0xEE);
    return Writes{{{}, answer}};
  });
  link->close();
  link->set_tap(&tap);
  RecordingDevice device;
  read(device);  // opens, answered, one byte after it
  read(device);  // a fresh connection for the byte after the answer, then silence
  using Kind = kvxlink::TapEvent::Kind;
  std::vector<Kind> kinds;
  for (const auto& e : tap.events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::opened, Kind::sent, Kind::received, Kind::discarded, Kind::closed,
                                      Kind::opened, Kind::sent, Kind::timeout, Kind::closed}));
  ASSERT_EQ(tap.events.size(), kinds.size());
  EXPECT_EQ(tap.events[0].remote_port, 502);
  EXPECT_EQ(tap.events[1].bytes, line->requests()[0].frame);
  EXPECT_EQ(tap.events[1].unit, 1);
  EXPECT_EQ(tap.events[2].bytes, fair(Framing::tcp, line->requests()[0]));
  EXPECT_EQ(tap.events[3].bytes, Bytes{0xEE});
  // The first silence listens on for a late answer for a timeout more.
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(tap.events[7].when - tap.events[6].when).count(), 2 * timeout_ms);
  for (std::size_t i = 1; i < tap.events.size(); ++i) EXPECT_LE(tap.events[i - 1].when, tap.events[i].when);
}

}  // namespace

// A read device identification answer for `r`: the objects given, more to
// come from `next` when it is not 0.
Bytes identification(Framing f, const MeterSide::Request& r, std::vector<std::pair<int, std::string>> objects,
                     int next = 0) {
  Bytes pdu{0x2B,
            0x0E,
            r.frame[r.frame.size() - (f == Framing::tcp ? 2 : 4)],
            0x81,
            static_cast<std::uint8_t>(next != 0 ? 0xFF : 0),
            static_cast<std::uint8_t>(next),
            static_cast<std::uint8_t>(objects.size())};
  for (const auto& [id, text] : objects) {
    pdu.push_back(static_cast<std::uint8_t>(id));
    pdu.push_back(static_cast<std::uint8_t>(text.size()));
    pdu.insert(pdu.end(), text.begin(), text.end());
  }
  return MeterSide::frame(f, r, pdu);
}

// Questions of who a device is are framed, cut by their own fields (RTU:
// objects walked, dripped a byte at a time) and handed over as their PDU;
// refused, they are an exception; a silent one's answer, come late, is never
// taken for the next try's, and is told to the scan as late.
TEST_F(Virtual, AskFramesAndChecksTheQuestionsOfWhoADeviceIs) {
  for (Framing f : {Framing::tcp, Framing::rtu}) {
    SCOPED_TRACE(f == Framing::tcp ? "tcp" : "rtu");
    start(f, [f](const MeterSide::Request& r) {
      if (r.unit == 9) return Writes{{{}, MeterSide::exception(f, r, modbus::illegal_function)}};
      if (r.unit == 4 && r.function == 0x2B) return Writes{{milliseconds(150), identification(f, r, {{0, "Late"}})}};
      if (r.function == 0x11) return Writes{{{}, MeterSide::frame(f, r, Bytes{0x11, 3, r.unit, 0xFF, 'x'})}};
      if (r.function != 0x2B) return Writes{{{}, fair(f, r)}};
      Writes drip;
      for (std::uint8_t byte : identification(f, r, {{0, "Acme"}, {1, "PM-3"}, {2, "2.1"}}))
        drip.push_back({microseconds(500), Bytes{byte}});
      return drip;
    });
    std::vector<std::uint8_t> pdu;
    const kvxlink::frames::Pdu basic = kvxlink::frames::read_device_identification(modbus::device_id_basic, 0);
    ASSERT_EQ(link->ask(3, basic, timeout_ms, pdu), Cause::none) << link->last_error();
    EXPECT_EQ(pdu.size(), 24u);
    EXPECT_EQ(std::string(pdu.begin() + 9, pdu.begin() + 13), "Acme");
    ASSERT_EQ(link->ask(3, kvxlink::frames::report_server_id(), timeout_ms, pdu), Cause::none);
    EXPECT_EQ(pdu, (Bytes{0x11, 3, 3, 0xFF, 'x'}));
    EXPECT_EQ(link->ask(9, basic, timeout_ms, pdu), Cause::exception);
    EXPECT_EQ(link->last_exception(), modbus::illegal_function);
    EXPECT_TRUE(pdu.empty());
    // Unit 4's answer comes 150 ms after the question: after the try gave
    // up, while the next unit is tried.
    EXPECT_EQ(link->ask(4, basic, timeout_ms, pdu), Cause::silent);
    std::uint16_t word = 0;
    EXPECT_EQ(link->probe_unit(5, 5505, timeout_ms, &word), kvxlink::Presence::answered);
    EXPECT_EQ(word, 5);  // its own answer: the fifth request's
    link->hear_out();
    const std::vector<kvxlink::LateAnswer> late = link->take_late_answers();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].unit, 4);
    // Only these two are asked: nothing else goes out.
    kvxlink::frames::Pdu other = basic;
    other.bytes[1] = 13;
    EXPECT_EQ(link->ask(3, other, timeout_ms, pdu), Cause::over_limits);
    EXPECT_EQ(link->ask(3, kvxlink::frames::read_registers(0, 1), timeout_ms, pdu), Cause::over_limits);
    EXPECT_EQ(line->requests().size(), 5u);
  }
}
