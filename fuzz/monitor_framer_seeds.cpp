// SPDX-License-Identifier: Apache-2.0
// The seed corpus of monitor_framer_fuzzer: the driver's round whole, in
// pieces and held back as a USB adapter holds it; noise between frames; an
// answer with a byte flipped, one cut short; an exception; a write and its
// echo; a broadcast; two units interleaved; a master's retry; a request left
// unanswered past the timeout; at each line setting. Encoded through the
// plan's own description.
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_codec.h"
#include "fuzz/monitor_framer_steps.h"

namespace monitor_fuzz {
namespace {

// Builds the named starting inputs for the monitor's fuzzer, each a short scripted conversation on
// a serial line. step, raw and in_reads make single steps, round and joined put them into
// sequences, and seed encodes the finished plan through the same fields description the fuzzer
// decodes with. A step's silence comes before its bytes, so the pauses written here decide where
// one frame can be told from the next.
constexpr int read_coils = 0;
// Like its neighbours, an index into monitor_fuzz::functions and not a function code, so it must
// follow that table's order.
constexpr int read_holding = 2;
constexpr int write_single = 5;
constexpr int write_run = 7;
constexpr int diagnostics = 8;

// Silences in the plan's units of 20 µs.
constexpr std::uint16_t ms(int milliseconds) { return static_cast<std::uint16_t>(milliseconds * 50); }

// The default 5 ms is longer than the 3.5 characters that part RTU frames, about 3.6 ms for 10-bit
// characters at 9600 baud. For the answer to a read, count is in 16-bit words and address is not
// used.
Step step(Kind kind, int unit, int function, int address, int count, std::uint16_t silence = ms(5)) {
  Step s;
  s.kind = kind;
  s.unit = static_cast<unsigned char>(unit);
  s.function = function;
  s.address = static_cast<std::uint16_t>(address);
  s.count = static_cast<unsigned char>(count);
  s.silence = silence;
  return s;
}

// late_us is in plain microseconds, unlike silence, and must fit 16 bits.
Step in_reads(Step s, int reads, int late_us) {
  s.reads = reads;
  s.late = static_cast<std::uint16_t>(late_us);
  return s;
}

Step raw(Bytes bytes, std::uint16_t silence = ms(5)) {
  Step s = step(Kind::raw, 0, 0, 0, 0, silence);
  s.extra = std::move(bytes);
  return s;
}

// Two reads, of 64 and 8 registers, each answer carrying as many words as its request asked for.
std::vector<Step> round(int unit = 1, int reads = 1, int late_us = 0) {
  return {in_reads(step(Kind::request, unit, read_holding, 5505, 64), reads, late_us),
          in_reads(step(Kind::answer, unit, read_holding, 0, 64), reads, late_us),
          in_reads(step(Kind::request, unit, read_holding, 5069, 8), reads, late_us),
          in_reads(step(Kind::answer, unit, read_holding, 0, 8), reads, late_us)};
}

std::vector<Step> joined(std::vector<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

seed_corpus::Seed seed(std::string name, int setting, std::vector<Step> steps, int timeout_ms = 1000) {
  Plan plan{setting, timeout_ms, std::move(steps)};
  fuzz_codec::Encoder io;
  fields(io, plan);
  return {std::move(name), io.data()};
}

}  // namespace

seed_corpus::Corpus seeds() {
  seed_corpus::Corpus corpus;
  // In the order of the fuzzer's settings table, as the position is what goes into the plan.
  const char* settings[] = {"9600_8N1", "9600_8E1", "19200_8N2", "115200_8N1"};
  for (int setting = 0; setting < 4; ++setting)
    corpus.push_back(seed(std::string("round_at_") + settings[setting], setting, round()));
  corpus.push_back(seed("round_in_pieces", 0, round(1, 3, 0)));
  corpus.push_back(seed("round_in_usb_bursts", 0, round(1, 3, 16000)));

  Step flipped = step(Kind::answer, 1, read_holding, 0, 8);
  // Byte 6 of the 21, the low half of the second register: the length still fits and only the CRC
  // tells.
  flipped.flip = 7;
  // The byte count promises 16 bytes of data, but 6 follow and there is no CRC.
  Step cut = raw({1, 3, 16, 0, 7, 1, 7, 2, 7}, ms(5));
  // No silence before it and two stray bytes behind, so noise touches the answer at both ends.
  Step glued = step(Kind::answer, 1, read_holding, 0, 8, 0);
  glued.extra = {0xFF, 0xFE};
  // The 2 and 3 ms pauses round the noise are shorter than 3.5 characters at 9600 baud.
  corpus.push_back(seed("noise_between_frames", 0,
                        {step(Kind::request, 1, read_holding, 5069, 8), raw({0xFF, 0xFE, 0x13}, ms(2)),
                         step(Kind::answer, 1, read_holding, 0, 8, ms(3)),
                         step(Kind::request, 1, read_holding, 5069, 8), raw({0xFF, 0x00}, ms(3)), glued}));
  corpus.push_back(seed("answer_with_a_byte_flipped", 0, {step(Kind::request, 1, read_holding, 5069, 8), flipped}));
  corpus.push_back(seed(
      "answer_cut_short", 0,
      {step(Kind::request, 1, read_holding, 5069, 8), cut, step(Kind::request, 1, read_holding, 5069, 8, ms(50))}));
  // For an exception step the count is the exception code; 2 is an illegal data address.
  corpus.push_back(seed("exception", 0,
                        {step(Kind::request, 1, read_holding, 9999, 1), step(Kind::exception, 1, read_holding, 0, 2)}));
  corpus.push_back(seed("write_and_echo", 0,
                        {step(Kind::request, 1, write_single, 4000, 1), step(Kind::echo, 1, write_single, 0, 0),
                         step(Kind::request, 1, write_run, 5520, 3), step(Kind::answer, 1, write_run, 5520, 3)}));
  // Nobody answers unit 0, so the next request follows at once. Nine coils take two bytes, which
  // is the answer's one word.
  corpus.push_back(seed("broadcast", 0,
                        {step(Kind::request, 0, write_single, 4000, 1), step(Kind::request, 1, read_coils, 0, 9),
                         step(Kind::answer, 1, read_coils, 0, 1)}));
  // Unit 2 is asked before unit 1 has answered, and the second answer follows the first without a
  // pause.
  corpus.push_back(
      seed("two_units_interleaved", 0,
           {step(Kind::request, 1, read_holding, 5505, 64), step(Kind::request, 2, read_holding, 5505, 64, ms(2)),
            step(Kind::answer, 1, read_holding, 0, 64), step(Kind::answer, 2, read_holding, 0, 64, 0)}));
  // The repeat comes 300 ms on, well inside the 1000 ms timeout, and a single answer serves both.
  corpus.push_back(
      seed("masters_retry", 0,
           {step(Kind::request, 1, read_holding, 5505, 64), step(Kind::request, 1, read_holding, 5505, 64, ms(300)),
            step(Kind::answer, 1, read_holding, 0, 64)}));
  // 1200 ms is far past this plan's 200 ms timeout; as 60000 units it is close to the 65535 a
  // silence can hold.
  corpus.push_back(
      seed("unanswered_past_the_timeout", 3,
           {step(Kind::request, 2, read_holding, 5505, 64), step(Kind::request, 1, read_holding, 5069, 8, ms(1200)),
            step(Kind::answer, 1, read_holding, 0, 8)},
           200));
  corpus.push_back(
      seed("function_without_a_known_length", 0,
           {step(Kind::request, 1, diagnostics, 0, 4, ms(20)), step(Kind::echo, 1, diagnostics, 0, 0, ms(20))}));
  corpus.push_back(seed("two_rounds_two_units", 1, joined({round(1), round(2, 2, 3000)})));
  return corpus;
}

}  // namespace monitor_fuzz
