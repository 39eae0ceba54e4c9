// SPDX-License-Identifier: Apache-2.0
// What the probe's requests go to: a real line (RTU or TCP), the simulated
// meter or the meter replaying a capture, the last two started here on a
// loopback port.
#pragma once

#include <memory>
#include <string>

#include "link/kvxlink.h"
#include "probe/options.h"
#include "probe/replay_meter.h"
#include "probe/sim_meter.h"

class MeterSource {
 public:
  // Without --slave a replay polls the unit its capture holds, which it sets
  // in `options`.
  explicit MeterSource(Options& options) : o_(options) {}

  // The line's settings; a simulated or replaying meter is started first.
  // Throws Failure.
  kvxlink::Settings start();

  bool simulated() const { return sim_ != nullptr; }
  // How the "meter:" line names it: "simulated, ", "replaying FILE (N
  // exchanges), " or nothing for a real line.
  std::string description() const;

  // False once the replaying meter met a request its capture holds no answer
  // to; failure() then says which.
  bool answered();
  const std::string& failure() const { return failure_; }

 private:
  kvxlink::Settings start_replay();

  Options& o_;
  std::unique_ptr<SimMeter> sim_;
  std::unique_ptr<ReplayMeter> replay_;
  std::string failure_;
};
