// SPDX-License-Identifier: Apache-2.0
// --scan: a fresh device says which register its polling reads first and how
// the host sets its line up; the scanner then tries that read at every unit
// id (and with --scan-lines at every common line setting).
#pragma once

#include "probe/exit_codes.h"
#include "probe/session.h"

class ScanningMode {
 public:
  explicit ScanningMode(Session& session) : s_(session) {}
  // Throws Failure when the line cannot be opened.
  Outcome run();

 private:
  Session& s_;
};
