// SPDX-License-Identifier: Apache-2.0
// The meter of link_round_fuzzer: what it does with each request, as the
// fuzz input decides. Fair answers carry the number of their request in every
// register (word i of the answer to request n is n << 8 | i); the words of a
// frame meant to fail a check have the high bit set. Times are virtual
// (tests/link/virtual_line.h) and count in tenths of the link's timeout, so
// that the input says where an answer falls against the deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/seed_corpus.h"
#include "tests/link/meter_side.h"

namespace fuzzed_meter {

// The seed corpus (link_round_seeds.cpp).
seed_corpus::Corpus seeds();

constexpr int max_rounds = 6;

using Framing = MeterSide::Framing;
using Bytes = MeterSide::Bytes;
using Request = MeterSide::Request;

enum class Act { fair, drip_late, silent, late, corrupt, prefix, suffix, twice, noise, exception, hang_up, count };
enum class Field { unit, transaction, protocol, length, function, byte_count, crc, truncate, count };

struct Action {
  Act act = Act::fair;
  Field field = Field::unit;
  int pieces = 1;          // fair answers in up to three writes
  std::uint8_t value = 0;  // what a wrong field holds, an exception's code; late: how late, in 256ths of the timeout
  Bytes garbage;
  int delay = 0;    // tenths of the timeout before the answer begins (0 to 9: in time)
  int held_up = 0;  // tenths of the timeout the link's thread is held up before it sees the answer (0 to 3)
};

// Fair answers, sent in time: the only ones a round may be published from.
bool fair_and_in_time(Act act);

// What one request meets, described for both directions (fuzz/fuzz_codec.h).
template <typename Io>
void fields(Io& io, Action& a) {
  int act = static_cast<int>(a.act);
  io.range(act, 0, static_cast<int>(Act::count) - 1);
  a.act = static_cast<Act>(act);
  int field = static_cast<int>(a.field);
  io.range(field, 0, static_cast<int>(Field::count) - 1);
  a.field = static_cast<Field>(field);
  io.range(a.pieces, 1, 3);
  io.whole(a.value);
  std::size_t length = a.garbage.size();
  io.range(length, std::size_t{0}, std::size_t{12});
  io.bytes(a.garbage, length);
  io.range(a.delay, 0, 9);
  io.range(a.held_up, 0, 3);
}

// The line a session runs on: Modbus TCP, RTU on a serial line, or RTU frames
// over TCP (a serial device server: RTU's framing, a connection that can be
// lost).
enum class Line { tcp, rtu, rtu_tcp };

// A session: the line, how many rounds, and what the first requests meet
// (two a round; fewer when the input ends, the rest are answered fairly).
struct Plan {
  Line line = Line::tcp;
  int rounds = 1;
  std::vector<Action> actions;
};

template <typename Io>
void fields(Io& io, Plan& a) {
  int line = static_cast<int>(a.line);
  io.range(line, 0, static_cast<int>(Line::rtu_tcp));
  a.line = static_cast<Line>(line);
  io.range(a.rounds, 1, max_rounds);
  std::size_t taken = 0;
  for (; taken < static_cast<std::size_t>(2 * a.rounds) && !io.empty(); ++taken) {
    if (taken == a.actions.size()) a.actions.emplace_back();
    fields(io, a.actions[taken]);
  }
  a.actions.resize(taken);
}

// What the meter does with one request: writes, each after a pause; an
// answer it sends only once the link has given up on the request (late, that
// long after: within a timeout, as far as the link promises to tell a late
// answer from the next one's); or a hang-up.
struct Response {
  std::vector<MeterSide::Write> writes;
  Bytes late;
  std::chrono::microseconds late_delay{0};
  bool hang_up = false;
};
Response respond(Framing framing, const Action& action, const Request& request, int timeout_ms);

}  // namespace fuzzed_meter
