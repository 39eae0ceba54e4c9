// SPDX-License-Identifier: Apache-2.0
#include "probe/meter_writes.h"

#include "meter/qrm710_codes.h"
#include "probe/device_calls.h"
#include "probe/stop.h"

// Sends the first write to every meter before the second goes to any: writes A and B to meters 1
// and 2 go A1, A2, B1, B2. A stop is looked for before each one, and those after it are counted as
// unconfirmed without being sent. If A1 is confirmed and a stop then comes, the result is 3 and
// writes_sent has grown by 1.
std::size_t MeterWrites::run(PollingProgress& progress, bool& interrupted) {
  std::size_t unconfirmed = 0;
  for (const Write& each : s_.options.writes)
    for (Meter& meter : line_.meters()) {
      interrupted = interrupted || stop_requested();
      if (interrupted || !write(meter, each)) ++unconfirmed;
      if (!interrupted) ++progress.writes_sent;
    }
  return unconfirmed;
}

bool MeterWrites::write(Meter& meter, const Write& write) {
  kvxlink::Link& link = line_.link();
  const int result = issue_write(*meter.device, write);
  // The status and the cause are read only after this call, which serves the request the write has
  // just issued.
  link.service(*meter.modbus);
  // Called for its effect: a request the replay could not answer is kept in the source's
  // failure().
  s_.source.answered();
  const std::int32_t status = command_status(*meter.device);
  const kvxlink::Cause cause = link.last_cause();
  const bool refused = cause == kvxlink::Cause::exception || cause == kvxlink::Cause::no_device;
  const std::string meaning = status == qrm710::confirmed       ? "confirmed"
                              : status == qrm710::not_confirmed ? "not confirmed: the meter's answer does not match"
                              : refused                         ? link.last_reason()
                                                                : "no answer judged: " + link.last_error();
  s_.display.note(line_.prefix(meter) + (write.run ? "write-run " : "write ") + write.text + " (code " +
                  std::to_string(write_code(write)) + ", result " + std::to_string(result) + "): status " +
                  std::to_string(status) + ", " + meaning);
  return status == qrm710::confirmed;
}
