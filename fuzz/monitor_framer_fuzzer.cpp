// SPDX-License-Identifier: Apache-2.0
// The line monitor's framer and pairer over whatever a line may carry
// (fuzz/monitor_framer_steps.h), in virtual time. After every input: the
// frames hold every byte heard, once and in order; a frame said to be good
// passes its CRC; nothing is decoded from a frame that fails it; an answer is paired only with a request of its own
// unit and function; latencies are never negative.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_codec.h"
#include "fuzz/monitor_framer_steps.h"
#include "fuzz/seed_corpus.h"
#include "modbus/protocol.h"
#include "monitor/line_monitor.h"
#include "monitor/line_timing.h"
#include "tests/monitor/describe.h"
#include "tests/monitor/line_script.h"

namespace {

using monitor::Micros;
using monitor_fuzz::Bytes;
using monitor_fuzz::Kind;
using monitor_fuzz::Step;

// Replays a line's traffic into a monitor::LineMonitor and aborts when what it reports breaks a
// rule. The input is decoded into a plan of steps; frame_of turns each step into bytes, which are
// fed in one or more reads at virtual arrival times, with quiet called in the gaps. The same bytes
// are gathered in all, so that after finish the reported frames can be held against them, and each
// exchange against the bytes it carries. The time handed to the listener never runs backwards.
const monitor::LineSettings settings[] = {
    {9600, 8, 'N', 1}, {9600, 8, 'E', 1}, {19200, 8, 'N', 2}, {115200, 8, 'N', 1}};
constexpr Micros silence_unit_us = 20;
constexpr Micros tick_us = 5000;

// QRM710_FUZZ_TRACE=1 when replaying an input: the frames and exchanges heard.
bool traced() {
  static const bool on = std::getenv("QRM710_FUZZ_TRACE") != nullptr;
  return on;
}

// Aborting makes libFuzzer report the input as a crash and keep it.
[[noreturn]] void broken(const char* what, long long detail) {
  std::fprintf(stderr, "invariant broken: %s (%lld)\n", what, detail);
  std::abort();
}

void require(bool holds, const char* what, long long detail = 0) {
  if (!holds) broken(what, detail);
}

// The bytes one step puts on the line. A raw step is its extra bytes alone and skips the flip; the
// other kinds make a frame, may have one bit flipped, then get the extra bytes joined on without a
// pause. An echo repeats last_request as it was sent, flip and extra bytes included, and is empty
// before the first request.
Bytes frame_of(const Step& s, const Bytes& last_request) {
  const int function = monitor_fuzz::functions[s.function];
  Bytes b;
  switch (s.kind) {
    case Kind::raw:
    case Kind::count:
      return s.extra;
    case Kind::request:
      if (modbus::is_multiple_write(function)) {
        std::vector<std::uint16_t> values(s.count % 8, 0x1234);
        b = line_script::write_run(s.unit, s.address, values);
        b[1] = static_cast<unsigned char>(function);
        // The function byte was changed after write_run had made its CRC, so the old CRC is cut
        // off and a new one added.
        b = line_script::with_crc(Bytes(b.begin(), b.end() - modbus::crc_size));
      } else {
        b = line_script::read_request(s.unit, function, s.address, s.count);
      }
      break;
    case Kind::answer:
      if (modbus::is_read(function)) {
        // At most 125 registers, the most a Modbus read may return; their 250 bytes still fit the
        // one-byte count.
        b = line_script::read_answer(s.unit, function, line_script::words(s.count % 126));
      } else {
        b = line_script::write_run_answer(s.unit, s.address, s.count);
        b[1] = static_cast<unsigned char>(function);
        b = line_script::with_crc(Bytes(b.begin(), b.end() - modbus::crc_size));
      }
      break;
    case Kind::exception:
      b = line_script::exception_answer(s.unit, function, s.count);
      break;
    case Kind::echo:
      b = last_request;
      break;
  }
  // flip counts from 1, with 0 for none: 7 changes the lowest bit of byte 6, wrapping round in
  // shorter frames. Done after the CRC is in place, so the frame no longer matches it. The empty
  // check keeps the modulo from dividing by zero.
  if (s.flip != 0 && !b.empty()) b[(s.flip - 1u) % b.size()] ^= 1;
  b.insert(b.end(), s.extra.begin(), s.extra.end());
  return b;
}

// Unit, function and two CRC bytes are the least a frame can be; the length is tested before the
// CRC is read.
bool good(const Bytes& b) { return b.size() >= 4 && modbus::crc_holds(b.data(), b.size()); }

void check_frames(const std::vector<monitor::Frame>& frames, const Bytes& heard) {
  Bytes joined;
  for (const monitor::Frame& f : frames) {
    // An empty frame would leave no mark in the joined bytes, so it needs a check of its own.
    require(!f.bytes.empty(), "an empty frame");
    if (f.ok())
      require(good(f.bytes), "a frame that fails its CRC called good", static_cast<long long>(f.bytes.size()));
    require(f.start_us <= f.end_us, "a frame ends before it starts");
    joined.insert(joined.end(), f.bytes.begin(), f.bytes.end());
  }
  require(joined == heard, "the frames do not hold the bytes heard, once and in order",
          static_cast<long long>(joined.size()));
}

void check_exchange(const monitor::Exchange& e) {
  using monitor::Status;
  require(!e.has_latency || e.latency_us >= 0, "a negative latency", e.latency_us);
  if (e.has_request) {
    // Comes before the indexing below, as good also ensures at least four bytes.
    require(good(e.request), "a request that fails its CRC");
    require(e.request[0] == e.unit && e.request[1] == e.function, "a request's unit or function misread");
  }
  if (e.status != Status::answered) require(e.registers.empty(), "registers decoded from no answer");
  // A garbled answer is held to this too: here the word does not mean a failed CRC.
  if (e.status == Status::answered || e.status == Status::exception || e.status == Status::garbled)
    require(good(e.answer), "an answer that fails its CRC decoded", static_cast<long long>(e.status));
  if (e.has_request && !e.answer.empty()) {
    require(e.answer.size() >= 2, "an answer too short to name its unit");
    require(e.answer[0] == e.unit, "an answer paired with a request of another unit", e.answer[0]);
    // An exception answer sets the top bit of the function, so 0x83 still belongs to a request of
    // 0x03.
    require((e.answer[1] & 0x7F) == e.function, "an answer paired with a request of another function", e.answer[1]);
  }
  if (e.status == Status::answered && modbus::is_register_read(e.function)) {
    require(e.registers.size() == static_cast<std::size_t>(e.count), "registers not what was asked");
    // Register data starts behind unit, function and byte count: register 2 is in bytes 7 and 8.
    for (std::size_t i = 0; i < e.registers.size(); ++i)
      require(e.registers[i] == modbus::be16(&e.answer[3 + 2 * i]), "a register misread", static_cast<long long>(i));
  }
  if (e.status == Status::no_answer || e.status == Status::broadcast) require(e.answer.empty(), "an answer unheard");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  seed_corpus::write_if_asked(*argc, *argv, monitor_fuzz::seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  fuzz_codec::Decoder in(provider);
  monitor_fuzz::Plan plan;
  fields(in, plan);

  monitor::MonitorSettings chosen;
  chosen.line = settings[plan.setting];
  chosen.timeout_ms = plan.timeout_ms;
  monitor::LineMonitor listener(chosen);
  const double character_us = monitor::line_timing(chosen.line).character_us;

  monitor::Heard heard;
  Bytes all;
  Bytes last_request;
  // Kept in fractions, as a 10-bit character at 9600 baud lasts about 1041.67 µs and rounding at
  // each read would add up.
  double line_us = 0;  // when the line last fell silent
  Micros now = 0;      // the last read's arrival
  for (const Step& step : plan.steps) {
    const Bytes bytes = frame_of(step, last_request);
    if (step.kind == Kind::request) last_request = bytes;
    line_us += static_cast<double>(step.silence * silence_unit_us);
    // Rounded up, so 8 bytes in 3 reads go as 3, 3 and 2, and a step with bytes never gets a read
    // size of zero.
    const std::size_t per_read = (bytes.size() + step.reads - 1) / static_cast<std::size_t>(step.reads);
    for (std::size_t from = 0; from < bytes.size(); from += per_read) {
      const std::size_t to = std::min(bytes.size(), from + per_read);
      line_us += static_cast<double>(to - from) * character_us;
      // Lateness delays the read but not the line itself, so a later read may be due before one
      // already delivered; max holds it at now.
      const Micros at = std::max(now, static_cast<Micros>(line_us) + step.late);
      // Ticks stop short of the arrival: from 0 to a read at 12000, quiet is called at 5000 and
      // 10000.
      for (; now + tick_us < at; now += tick_us) listener.quiet(now + tick_us, heard);
      listener.feed(&bytes[from], to - from, at, heard);
      now = at;
    }
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  // After this silence and finish, every byte fed must be in some frame, or check_frames fails.
  listener.quiet(now + 2000000, heard);
  listener.finish(now + 2000000, heard);

  // Printed ahead of the checks, so that an input that aborts still shows what was heard.
  if (traced()) {
    std::fprintf(stderr, "frames %s\n", line_script::faults(heard.frames).c_str());
    for (const monitor::Exchange& e : heard.exchanges)
      std::fprintf(stderr, "exchange %s %s\n", line_script::describe(e).c_str(), e.detail.c_str());
  }
  check_frames(heard.frames, all);
  for (const monitor::Exchange& e : heard.exchanges) check_exchange(e);
  return 0;
}
