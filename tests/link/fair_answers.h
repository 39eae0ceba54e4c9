// SPDX-License-Identifier: Apache-2.0
// What the virtual-time link tests' meters answer when they answer fairly,
// and how far apart two moments on the virtual line are.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "link/kvxlink.h"
#include "tests/link/meter_side.h"

namespace fair_answers {

// Every register of a fair answer to request `serial` holds its number.
inline std::vector<std::uint16_t> signature(int serial, int count) {
  return std::vector<std::uint16_t>(static_cast<std::size_t>(count), static_cast<std::uint16_t>(serial));
}

// A read answered with its signature; a write with its echo.
inline MeterSide::Bytes fair(MeterSide::Framing f, const MeterSide::Request& r) {
  return r.function == 0x03 ? MeterSide::read_answer(f, r, signature(r.serial, r.count)) : MeterSide::echo(f, r);
}

inline double ms_between(kvxlink::Clock::time_point a, kvxlink::Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace fair_answers
