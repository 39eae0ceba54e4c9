// SPDX-License-Identifier: Apache-2.0
// --write and --write-run: every write to every meter, in the order given,
// through the driver's codes 206 and 210, each judged by the status the
// driver reads back.
#pragma once

#include <cstddef>

#include "probe/meter_line.h"
#include "probe/polling_progress.h"
#include "probe/session.h"

class MeterWrites {
 public:
  MeterWrites(Session& session, MeterLine& line) : s_(session), line_(line) {}

  // Returns how many were not confirmed, those a stop kept from being sent
  // included; `interrupted` is set once a stop comes.
  std::size_t run(PollingProgress& progress, bool& interrupted);

 private:
  bool write(Meter& meter, const Write& write);

  Session& s_;
  MeterLine& line_;
};
