// SPDX-License-Identifier: Apache-2.0
// --read: the registers of every meter on the line, without the driver's
// polling (the driver's device still says how its line is set up).
#include <iostream>

#include <json/writer.h>

#include "modbus/protocol.h"
#include "probe/host_loop.h"
#include "probe/json_stream.h"
#include "probe/register_view.h"
#include "probe/stop.h"

Outcome Probe::read_meters(const Json::Value& settings, const kvxlink::Settings& line_settings) {
  create_meters(settings);
  open_link(line_settings);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["precision"] = 9;  // a float32 needs no more
  std::size_t failed = 0;
  std::string last_failure;
  for (const Meter& meter : meters_) {
    std::vector<std::uint16_t> words;
    const int function = o_.read_input ? modbus::fc_read_input_registers : modbus::fc_read_holding_registers;
    if (link_->read_registers(meter.slave, function, o_.read_address, o_.read_count, words) != kvxlink::Cause::none) {
      ++failed;
      last_failure = meter.label + ": " + link_->last_error();
      display_.note(last_failure);
      continue;
    }
    const RegisterRun run{meter.slave, o_.read_input, o_.read_address, words};
    if (!o_.json) {
      std::cout << register_table(run) << std::flush;
    } else if (!JsonStream::object(Json::writeString(builder, register_json(run)))) {
      stop_for_closed_output();
      break;
    }
  }
  if (!evidence_written()) return {exit_evidence, evidence_failure_};
  if (failed == 0) return {exit_ok, ""};
  return {exit_no_rounds, std::to_string(failed) + " of " + std::to_string(meters_.size()) +
                              " reads got no registers; the last: " + last_failure};
}
