// SPDX-License-Identifier: Apache-2.0
// What the line monitor's fuzzer hears, described for both directions
// (fuzz/fuzz_codec.h): a line's settings and answer timeout, then steps, each
// a frame or raw bytes after a silence, handed over in one to three reads,
// each read up to 20 ms late (as a UART's FIFO or a USB adapter holds them).
// A frame is a request, an answer, an exception, the echo of the last
// request, or raw bytes; any of them may have a byte flipped or garbage after
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/seed_corpus.h"

namespace monitor_fuzz {

using Bytes = std::vector<unsigned char>;

enum class Kind { raw, request, answer, exception, echo, count };

// The functions a step's frame may have: the ones the monitor knows lengths
// of, and one it does not.
constexpr int functions[] = {1, 2, 3, 4, 5, 6, 15, 16, 8};
constexpr int function_count = sizeof functions / sizeof functions[0];

struct Step {
  Kind kind = Kind::raw;
  unsigned char unit = 1;
  int function = 2;  // index into `functions`
  std::uint16_t address = 0;
  unsigned char count = 1;    // registers, bits or the exception code
  Bytes extra;                // raw: the bytes; others: garbage after the frame
  unsigned char flip = 0;     // 0: none; else the byte (from 1, modulo the size) whose low bit flips
  std::uint16_t silence = 0;  // before the step, in units of 20 µs (up to 1.3 s)
  int reads = 1;
  std::uint16_t late = 0;  // each read's lateness, µs, up to 20000
};

struct Plan {
  int setting = 0;  // index into the fuzzer's line settings
  int timeout_ms = 100;
  std::vector<Step> steps;
};

constexpr std::size_t most_steps = 48;

template <typename Io>
void fields(Io& io, Step& s) {
  int kind = static_cast<int>(s.kind);
  io.range(kind, 0, static_cast<int>(Kind::count) - 1);
  s.kind = static_cast<Kind>(kind);
  io.whole(s.unit);
  io.range(s.function, 0, function_count - 1);
  io.whole(s.address);
  io.whole(s.count);
  std::size_t length = s.extra.size();
  io.range(length, std::size_t{0}, std::size_t{40});
  io.bytes(s.extra, length);
  io.whole(s.flip);
  io.whole(s.silence);
  io.range(s.reads, 1, 3);
  io.range(s.late, std::uint16_t{0}, std::uint16_t{20000});
}

template <typename Io>
void fields(Io& io, Plan& p) {
  io.range(p.setting, 0, 3);
  io.range(p.timeout_ms, 50, 1000);
  std::size_t count = p.steps.size();
  io.range(count, std::size_t{0}, most_steps);
  p.steps.resize(count);
  for (Step& s : p.steps) fields(io, s);
}

// The seed corpus (monitor_framer_seeds.cpp).
seed_corpus::Corpus seeds();

}  // namespace monitor_fuzz
