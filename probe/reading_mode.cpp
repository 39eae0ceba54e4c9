// SPDX-License-Identifier: Apache-2.0
#include "probe/reading_mode.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modbus/protocol.h"
#include "probe/local_time.h"
#include "probe/meter_writes.h"
#include "probe/polling_progress.h"
#include "probe/register_view.h"
#include "probe/screen_sink.h"
#include "probe/stop.h"

ReadingMode::ReadingMode(Session& session)
    : s_(session),
      line_(session),
      sinks_(std::make_unique<ScreenSink>(session.display, line_.meters().size(), session.options.view,
                                          !session.options.json),
             session.options, {RoundKind::registers, session.evidence}) {}

// The writes first, so that a read verifies them; then a read a round of
// every meter, --interval apart, until --rounds (1 unless given; 0: until a
// stop).
Outcome ReadingMode::run() {
  const Options& o = s_.options;
  line_.open();
  PollingProgress progress;
  bool interrupted = false;
  const std::size_t unconfirmed = MeterWrites(s_, line_).run(progress, interrupted);
  const long long rounds = o.rounds_given ? o.rounds : 1;
  const auto period = std::chrono::milliseconds(o.interval_ms);
  auto next = std::chrono::steady_clock::now();
  long long done = 0;
  for (long long round = 1; !interrupted && (rounds == 0 || round <= rounds); ++round) {
    if (round > 1) {
      next = std::max(next + period, std::chrono::steady_clock::now());
      if (!sleep_unless_stopped(next)) break;
    }
    for (std::size_t index = 0; index < line_.meters().size() && !stop_requested(); ++index)
      read(index, round, rounds != 1);
    if (stop_requested() || output_closed()) break;
    done = round;
  }
  Outcome outcome{exit_ok, ""};
  if (!s_.evidence.written())
    outcome = {exit_evidence, s_.evidence.failure()};
  else if (failed_ > 0)
    outcome = {exit_no_rounds, std::to_string(failed_) + " of " + std::to_string(reads_) +
                                   " reads got no registers; the last: " + last_failure_};
  else if (unconfirmed > 0)
    outcome = {exit_unconfirmed,
               std::to_string(unconfirmed) + " of " + std::to_string(progress.writes) + " writes not confirmed"};
  const bool stopped = stop_requested() && !output_closed() && (rounds == 0 || done < rounds);
  const std::string stop =
      stopped ? stop_cause() + ": the reads stopped after " + std::to_string(done) + (done == 1 ? " round" : " rounds")
              : "";
  sinks_.finished({stop, {}, outcome});
  return outcome;
}

// One meter's registers; repeated, a row a round with its time rather than
// the table.
void ReadingMode::read(std::size_t index, long long round, bool repeated) {
  const Options& o = s_.options;
  const Meter& meter = line_.meters()[index];
  const int function = o.read_coils      ? modbus::fc_read_coils
                       : o.read_discrete ? modbus::fc_read_discrete_inputs
                       : o.read_input    ? modbus::fc_read_input_registers
                                         : modbus::fc_read_holding_registers;
  std::vector<std::uint16_t> words;
  ++reads_;
  const kvxlink::Cause cause = line_.link().read_registers(meter.slave, function, o.read_address, o.read_count, words);
  const RoundStamp at{
      RoundKind::registers, iso_time(std::chrono::system_clock::now()), index, meter.slave, meter.label, round};
  if (cause == kvxlink::Cause::interrupted && stop_requested()) return;
  if (cause != kvxlink::Cause::none) {
    ++failed_;
    last_failure_ = meter.label + ": " + line_.link().last_error();
    const std::string line = (repeated ? at.time + " " + meter.label + " round " + std::to_string(round) + ": " : "") +
                             (repeated ? line_.link().last_error() : last_failure_);
    sinks_.failed({at, line, line_.link().last_error(), kvxlink::cause_name(cause), false});
    return;
  }
  const bool bits = o.read_coils || o.read_discrete;
  const RegisterRun block{
      meter.slave, o.read_input || o.read_discrete, o.read_address, words, o.base, o.read_type, o.order, bits};
  RoundCompleted event;
  event.at = at;
  event.registers = &block;
  if (repeated)
    event.line = at.time + " " + meter.label + " round " + std::to_string(round) + ": " + register_row(block);
  sinks_.completed(event);
}
