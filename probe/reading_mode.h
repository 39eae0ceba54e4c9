// SPDX-License-Identifier: Apache-2.0
// --read: the registers of every meter on the line, without the driver's
// polling (the driver's device still says how its line is set up), each
// meter's told to every output as a round.
#pragma once

#include "probe/exit_codes.h"
#include "probe/meter_line.h"
#include "probe/round_sinks.h"
#include "probe/session.h"

class ReadingMode {
 public:
  // Makes the devices and the outputs. Throws Failure.
  explicit ReadingMode(Session& session);
  // Throws Failure when the line cannot be opened.
  Outcome run();

 private:
  Session& s_;
  MeterLine line_;
  RoundSinks sinks_;
};
