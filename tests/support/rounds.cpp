/*
 * Drives one polling round: the refresh comes first, then the measure words are answered before
 * the energy words, each result kept separately.
 */
#include "tests/support/rounds.h"

#include "standin/standin.h"

namespace support {

RoundResults poll_round(SPModbus& device, const std::vector<std::uint16_t>& measure,
                        const std::vector<std::uint16_t>& energy) {
  RoundResults results;
  results.refresh = device.RefreshStatus();
  results.measure = standin::answer(device, measure);
  results.energy = standin::answer(device, energy);
  return results;
}

}  // namespace support
