// SPDX-License-Identifier: Apache-2.0
// Where the record's fields lie in its bytes, for tests that read or write a
// record as bytes: taken from the record type, never written out as numbers
// (tests/target/target_test.cpp pins the layout itself, on every platform).
#pragma once

#include <cstddef>

#include "meter/qrm710_data.h"

struct RecordAt {
  static constexpr std::size_t id = offsetof(QRM710_Data_t, id);
  static constexpr std::size_t measure = offsetof(QRM710_Data_t, measure);
  static constexpr std::size_t energy = offsetof(QRM710_Data_t, energy);
  static constexpr std::size_t update_time = offsetof(QRM710_Data_t, update_time);

  // Register word i of the measure block, word j of the energy block.
  static constexpr std::size_t measure_word(std::size_t i) { return measure + 2 * i; }
  static constexpr std::size_t energy_word(std::size_t j) { return energy + 2 * j; }
};
