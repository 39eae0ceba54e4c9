// SPDX-License-Identifier: Apache-2.0
// The seed corpus of link_round_fuzzer: sessions of a few polling rounds on
// each framing in which one request meets each misbehaviour of the meter (and
// each wrong field), the others fair; answers near the deadline and seen only
// after it; a silent try's late answer followed by the next request's, or by
// itself again; and long fair sessions. Encoded through the plan's own
// description.
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_codec.h"
#include "fuzz/fuzzed_meter.h"

namespace fuzzed_meter {
namespace {

// For the seeds' names.
const std::pair<Act, const char*> acts[] = {
    {Act::drip_late, "drip_late"}, {Act::silent, "silent"},   {Act::late, "late"},   {Act::corrupt, "corrupt"},
    {Act::prefix, "prefix"},       {Act::suffix, "suffix"},   {Act::twice, "twice"}, {Act::noise, "noise"},
    {Act::exception, "exception"}, {Act::hang_up, "hang_up"},
};
const std::pair<Field, const char*> wrong_fields[] = {
    {Field::unit, "unit"},     {Field::transaction, "transaction"}, {Field::protocol, "protocol"},
    {Field::length, "length"}, {Field::function, "function"},       {Field::byte_count, "byte_count"},
    {Field::crc, "crc"},       {Field::truncate, "truncate"},
};

Action fair(int pieces = 1) {
  Action a;
  a.pieces = pieces;
  return a;
}

Action meets(Act act, Field field, int pieces, std::uint8_t value, Bytes garbage = {}) {
  Action a;
  a.act = act;
  a.field = field;
  a.pieces = pieces;
  a.value = value;
  a.garbage = std::move(garbage);
  return a;
}

// `act` after `delay` tenths of the timeout, seen `held_up` tenths later.
Action timed(Act act, int delay, int held_up, std::uint8_t value = 0) {
  Action a = meets(act, Field::unit, 1, value);
  a.delay = delay;
  a.held_up = held_up;
  return a;
}

std::vector<unsigned char> encoded(Line line, int rounds, std::vector<Action> actions) {
  Plan plan{line, rounds, std::move(actions)};
  fuzz_codec::Encoder io;
  fields(io, plan);
  return io.data();
}

}  // namespace

seed_corpus::Corpus seeds() {
  seed_corpus::Corpus out;
  const std::pair<Line, const char*> lines[] = {{Line::tcp, "tcp"}, {Line::rtu, "rtu"}, {Line::rtu_tcp, "rtu_tcp"}};
  for (const auto& [line, framing_name] : lines) {
    const std::string framing = framing_name;
    std::vector<Action> fair_rounds;
    for (int i = 0; i < 2 * max_rounds; ++i) fair_rounds.push_back(fair(1 + i % 3));
    out.push_back({framing + "_fair_rounds", encoded(line, max_rounds, fair_rounds)});
    for (const auto& [act, name] : acts) {
      const bool garbled = act == Act::prefix || act == Act::suffix || act == Act::noise;
      const Bytes garbage = garbled ? Bytes{0x01, 0x03, 0x80, 0xFF, 0x00} : Bytes{};
      for (int at : {0, 1}) {  // on the measurement read, on the energy read
        std::vector<Action> actions(static_cast<std::size_t>(at), fair());
        actions.push_back(meets(act, Field::unit, 2, 4, garbage));
        actions.resize(6, fair());
        out.push_back({framing + "_" + name + "_at_" + std::to_string(at + 1), encoded(line, 3, actions)});
      }
    }
    for (const auto& [field, name] : wrong_fields)
      out.push_back(
          {framing + "_corrupt_" + name, encoded(line, 2, {meets(Act::corrupt, field, 1, 7), fair(), fair(), fair()})});
    const std::pair<const char*, std::vector<Action>> timings[] = {
        {"_near_the_deadline", {timed(Act::fair, 9, 0), timed(Act::fair, 9, 0)}},
        {"_seen_after_the_deadline", {timed(Act::fair, 9, 2), fair()}},
        {"_late_by_nearly_a_timeout", {timed(Act::late, 0, 0, 250), fair()}},
        {"_late_then_the_next", {timed(Act::late, 0, 0, 128), fair(), fair()}},
        {"_late_then_itself_again", {timed(Act::late, 0, 0, 200), timed(Act::twice, 9, 0), fair(), fair()}},
        {"_silent_twice_then_late", {meets(Act::silent, Field::unit, 1, 0), timed(Act::late, 0, 1, 100), fair()}},
    };
    for (const auto& [name, actions] : timings) {
      std::vector<Action> session = actions;
      session.resize(6, fair());
      out.push_back({framing + name, encoded(line, 3, session)});
    }
  }
  return out;
}

}  // namespace fuzzed_meter
