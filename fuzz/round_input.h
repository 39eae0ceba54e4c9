// SPDX-License-Identifier: Apache-2.0
// A polling round's registers as a fuzz input, for the fuzzers that complete
// rounds: every word of both blocks, described for both directions
// (fuzz/fuzz_codec.h).
#pragma once

#include <cstdint>
#include <vector>

#include "meter/qrm710_data.h"

namespace fuzz_inputs {

struct RoundInput {
  std::vector<std::uint16_t> measure = std::vector<std::uint16_t>(qrm710_measure_words);
  std::vector<std::uint16_t> energy = std::vector<std::uint16_t>(qrm710_energy_words);
};

template <typename Io>
void fields(Io& io, RoundInput& a) {
  a.measure.resize(qrm710_measure_words);
  a.energy.resize(qrm710_energy_words);
  for (std::uint16_t& word : a.measure) io.whole(word);
  for (std::uint16_t& word : a.energy) io.whole(word);
}

}  // namespace fuzz_inputs
