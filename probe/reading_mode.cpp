// SPDX-License-Identifier: Apache-2.0
#include "probe/reading_mode.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modbus/protocol.h"
#include "probe/local_time.h"
#include "probe/register_view.h"
#include "probe/screen_sink.h"
#include "probe/stop.h"

// Reads one block of registers from each meter in turn and tells the outputs of each result, good
// or bad, as a round. The constructor needs the line built before the sinks, since the screen sink
// is sized by the number of meters, so line_ must stay declared ahead of sinks_. run() then opens
// the line, and ends by telling the sinks the outcome it returns.
ReadingMode::ReadingMode(Session& session)
    : s_(session),
      line_(session),
      sinks_(std::make_unique<ScreenSink>(session.display, line_.meters().size(), session.options.view,
                                          !session.options.json),
             session.options, {RoundKind::registers, session.evidence}) {}

Outcome ReadingMode::run() {
  const Options& o = s_.options;
  line_.open();
  const int function = o.read_input ? modbus::fc_read_input_registers : modbus::fc_read_holding_registers;
  std::size_t failed = 0;
  std::string last_failure;
  for (std::size_t index = 0; index < line_.meters().size(); ++index) {
    const Meter& meter = line_.meters()[index];
    std::vector<std::uint16_t> words;
    const kvxlink::Cause cause =
        line_.link().read_registers(meter.slave, function, o.read_address, o.read_count, words);
    // Stamped once the read has returned, so the time is when the round ended; each meter is read
    // once, hence round 1.
    const RoundStamp at{
        RoundKind::registers, iso_time(std::chrono::system_clock::now()), index, meter.slave, meter.label, 1};
    if (cause != kvxlink::Cause::none) {
      ++failed;
      last_failure = meter.label + ": " + line_.link().last_error();
      sinks_.failed({at, last_failure, line_.link().last_error(), false});
      continue;
    }
    const RegisterRun run{meter.slave, o.read_input, o.read_address, words};
    RoundCompleted event;
    event.at = at;
    // Borrowed: `run` ends with this pass of the loop, so a sink must not keep the pointer.
    event.registers = &run;
    sinks_.completed(event);
    if (output_closed()) break;
  }
  Outcome outcome{exit_ok, ""};
  // A failure to write evidence outranks failed reads, as the exit code can report only one of
  // them.
  if (!s_.evidence.written())
    outcome = {exit_evidence, s_.evidence.failure()};
  else if (failed > 0)
    outcome = {exit_no_rounds, std::to_string(failed) + " of " + std::to_string(line_.meters().size()) +
                                   " reads got no registers; the last: " + last_failure};
  sinks_.finished({"", {}, outcome});
  return outcome;
}
