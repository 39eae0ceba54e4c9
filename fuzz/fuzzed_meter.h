// The meter of link_round_fuzzer: what it does with each request, as the
// fuzz input decides. Fair answers carry the number of their request in every
// register (word i of the answer to request n is n << 8 | i); the words of a
// frame meant to fail a check have the high bit set.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "tests/link/meter_side.h"

namespace fuzzed_meter {

using Framing = MeterSide::Framing;
using Bytes = MeterSide::Bytes;
using Request = MeterSide::Request;

enum class Act { fair, drip_late, silent, late, corrupt, prefix, suffix, twice, noise, exception, hang_up, count };
enum class Field { unit, transaction, protocol, length, function, byte_count, crc, truncate, count };

struct Action {
  Act act = Act::fair;
  Field field = Field::unit;
  int pieces = 1;          // fair answers in up to three writes
  std::uint8_t value = 0;  // what a wrong field holds, an exception's code
  Bytes garbage;
};

// Fair answers, sent in time: the only ones a round may be published from.
bool fair_and_in_time(Act act);

// The actions for the first `requests` requests (fewer when the input ends).
std::vector<Action> decode(FuzzedDataProvider& in, int requests);

// What the meter does with one request: writes now, an answer it sends only
// once the link has given up (late), or a hang-up.
struct Response {
  std::vector<MeterSide::Write> writes;
  Bytes late;
  std::chrono::milliseconds late_delay{0};
  bool hang_up = false;
};
Response respond(Framing framing, const Action& action, const Request& request, int timeout_ms);

}  // namespace fuzzed_meter
