// SPDX-License-Identifier: Apache-2.0
#include "probe/scanning_mode.h"

#include "probe/scanner.h"

// The device goes before the scan starts.
Outcome ScanningMode::run() {
  int address = 0;
  kvxlink::Settings line;
  {
    const DevicePtr device = s_.host.create_device(s_.settings, -1, s_.options.device_id);
    address = s_.host.first_polled_register(*device);
    // A cast to a reference: a device that is no SPModbus throws std::bad_cast here, before the
    // capture or any try begins.
    line = kvxlink::with_device_line(s_.line, dynamic_cast<const SPModbus&>(*device));
  }
  s_.evidence.start_capture();
  const Outcome outcome = Scanner(s_.options, line, address, s_.source.simulated(), s_.evidence.tap()).run();
  // Evidence that could not be written outranks the scan's own outcome, even when meters were
  // found.
  if (!s_.evidence.written()) return {exit_evidence, s_.evidence.failure()};
  return outcome;
}
