// SPDX-License-Identifier: Apache-2.0
// Time on the line, in microseconds from any fixed origin the caller picks:
// the monitor is pure over bytes and their arrival times, so tests, the
// fuzzer and the benchmark give it virtual time and the probe its clock.
#pragma once

#include <cstdint>

namespace monitor {

using Micros = std::int64_t;

}  // namespace monitor
