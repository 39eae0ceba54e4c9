// One polling round through the stand-in host, as its Modbus master drives a
// meter: the same for unit tests, stress tests, fuzzers and benchmarks.
#pragma once

#include <cstdint>
#include <vector>

#include "host/kvx_device.h"
#include "standin/standin.h"

namespace support {

// What each step of a round returned.
struct RoundResults {
  int refresh = -1;  // RefreshStatus
  int measure = -1;  // process_payload with the first block's answer
  int energy = -1;   // ... with the second's, which completes the round

  // What the meter returns for a round it completes.
  bool completed() const { return refresh == 1 && measure == 1 && energy == 0; }
};

// RefreshStatus, then the answers to the two reads it asks for, each with
// its words as the master leaves them in rx_registers. With the stand-in's
// queueing off (benchmarks) the answers go straight in; inline, so that a
// benchmarked round costs what the master's calls cost and no more.
inline RoundResults poll_round(SPModbus& device, const std::vector<std::uint16_t>& measure,
                               const std::vector<std::uint16_t>& energy) {
  RoundResults results;
  results.refresh = device.RefreshStatus();
  results.measure = standin::answer(device, measure);
  results.energy = standin::answer(device, energy);
  return results;
}

}  // namespace support
