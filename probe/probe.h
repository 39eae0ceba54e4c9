// SPDX-License-Identifier: Apache-2.0
// The probe as a host: it reads the settings, starts what the line leads to,
// loads the plug-in and hands the run to its mode (polling, reading or
// scanning).
#pragma once

#include <optional>

#include "probe/display.h"
#include "probe/evidence.h"
#include "probe/exit_codes.h"
#include "probe/meter_source.h"
#include "probe/options.h"
#include "probe/output_tee.h"
#include "probe/plugin_host.h"

class Probe {
 public:
  // `log`: --log's copy of the output, null without it.
  Probe(Options options, OutputTee* log);
  // Throws Failure when a step cannot go on.
  Outcome run();

 private:
  Options o_;
  Display display_;
  // Torn down in reverse: the capture after the links that fed it, the
  // plug-in after the devices it made (a mode's, gone when it returns), the
  // simulated meter last.
  MeterSource source_;
  std::optional<PluginHost> host_;
  Evidence evidence_;
};
