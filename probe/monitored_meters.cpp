// SPDX-License-Identifier: Apache-2.0
#include "probe/monitored_meters.h"

#include "modbus/protocol.h"
#include "probe/device_calls.h"
#include "probe/exchange_text.h"
#include "probe/failure.h"
#include "probe/snapshot_keys.h"

namespace {

// Runs the plug-in's driver on the traffic between another master and its meters, with a device
// for a unit that carries the driver's round. The constructor takes a fresh device's first queued
// request as the mark of a round's start. For a new exchange, heard compares it with that mark and
// with the request the unit's device is waiting for, then starts, feeds or fails the round and
// tells the sink when it ends. Requests are taken from a device's queue one at a time, and
// Unit::waiting is empty between rounds. Exchanges have to be passed in the order they were heard.
bool asks_for(const monitor::Exchange& e, const runtime::Request& request) {
  return e.has_request && request.kind == runtime::Request::Kind::read &&
         e.function == modbus::fc_read_holding_registers && e.address == request.address && e.count == request.count;
}

// A snapshot that is absent, no object or without a string under the key gives "?", so a round's
// line can be built in these cases too.
std::string updated(const Json::Value* snapshot) {
  if (snapshot == nullptr || !snapshot->isObject() || !(*snapshot)[update_time_key].isString()) return "?";
  return (*snapshot)[update_time_key].asString();
}

std::string value_gloss(const KVXSPDevice& device) {
  const std::string message = freshness(device);
  return "Get_Value: " + message + " (" + freshness_meaning(message) + ")";
}

}  // namespace

MonitoredMeters::MonitoredMeters(Session& session) : s_(session), next_device_id_(session.options.device_id) {
  // This device serves just to learn the first request. It reads next_device_id_ without advancing
  // it, so the first unit heard gets the same id.
  DevicePtr device = s_.host.create_device(s_.settings, -1, next_device_id_);
  device->RefreshStatus();
  runtime::Requests& queued = runtime::requests(*device);
  const std::optional<runtime::Request> request = queued.take();
  queued.clear();
  if (!request || request->kind != runtime::Request::Kind::read)
    throw Failure(exit_plugin, "the plug-in's device polls nothing a line could carry");
  first_ = *request;
}

// The pointer holds until the next unit is added, because push_back may move the elements of
// units_. Use it within one exchange and do not store it.
MonitoredMeters::Unit* MonitoredMeters::unit_of(int unit, bool make) {
  for (Unit& each : units_)
    if (each.meter.slave == unit) return &each;
  if (!make) return nullptr;
  Unit made;
  // Ids follow the order in which units are first heard: from a device_id of 100, the first unit
  // gets 100 and the second 101, whatever their slave numbers.
  made.meter.device = s_.host.create_device(s_.settings, unit, next_device_id_++);
  made.meter.modbus = dynamic_cast<SPModbus*>(made.meter.device.get());
  made.meter.slave = unit;
  made.meter.label = "slave " + std::to_string(unit);
  units_.push_back(std::move(made));
  s_.display.note("slave " + std::to_string(unit) + " carries the driver's round: decoded through driver " +
                  units_.back().meter.device->DeviceType() + ", device id " +
                  std::to_string(units_.back().meter.device->DataId()));
  return &units_.back();
}

// As the host starts a cycle: the completion mark cleared, then the
// device's own RefreshStatus queues its first request.
void MonitoredMeters::start_round(Unit& unit) {
  // answer takes a mark of 1 as the sign of a finished round, so a 1 left by the round before must
  // not stand.
  unit.meter.modbus->completion_mark = 0;
  unit.meter.device->RefreshStatus();
  unit.waiting = runtime::requests(*unit.meter.device).take();
}

void MonitoredMeters::heard(const monitor::Exchange& e, const std::string& time, RoundSink& sink) {
  // A device is made on an answered first request alone, so an id the master polls in vain gets
  // none. A unit already known has its unanswered first requests told as failed rounds.
  const bool starts_round = asks_for(e, first_) && e.status == monitor::Status::answered;
  Unit* unit = unit_of(e.unit, starts_round);
  if (unit == nullptr) return;
  // While a round waits for its second block, a read of other registers or an unanswered first
  // block is passed over and the round stays open. An answered first block fails that round, and
  // the same exchange then opens the next one below.
  if (unit->waiting && !asks_for(e, *unit->waiting)) {
    // The master began a round again before this one was through (it gave
    // up on the second block): the host's round fails as the driver sees it.
    if (!starts_round) return;
    fail(*unit, "the master asked for the first block again before the round was through", time, sink);
  }
  if (!unit->waiting) {
    // A round of a unit the driver knows starts with its first request,
    // answered or not.
    if (!asks_for(e, first_)) return;
    start_round(*unit);
    // The device decides afresh what it asks for, and the exchange is used just when it carries
    // that very request.
    if (!unit->waiting || !asks_for(e, *unit->waiting)) return;
  }
  if (e.status != monitor::Status::answered) {
    fail(*unit, status_text(e), time, sink);
    return;
  }
  answer(*unit, e, time, sink);
}

void MonitoredMeters::answer(Unit& unit, const monitor::Exchange& e, const std::string& time, RoundSink& sink) {
  unit.meter.modbus->complete_request(SPModbus::tab_holding_registers, e.registers.data(),
                                      static_cast<unsigned int>(e.registers.size()));
  runtime::Requests& queued = runtime::requests(*unit.meter.device);
  // Taking the answer may have made the device queue its next block. If so, the round stays open
  // until a later exchange carries that request; an empty queue means the device wants nothing
  // more.
  unit.waiting = queued.take();
  if (unit.waiting) return;
  queued.clear();
  ++unit.rounds;
  if (unit.meter.modbus->completion_mark != 1) {
    fail(unit, "the driver did not complete the round", time, sink);
    return;
  }
  ++unit.meter.tally.completed;
  ++completed_;
  RoundCompleted event;
  event.at = stamp(unit, time);
  event.snapshot = snapshot_value(*unit.meter.device);
  event.line = time + " slave " + std::to_string(unit.meter.slave) + " round " + std::to_string(unit.rounds) +
               " completed from the line, updated " + updated(event.snapshot) + ", " + value_gloss(*unit.meter.device);
  // The text is made when a sink calls read, from the device's state at that time. The lambda
  // holds the device and not the Unit, whose place in memory changes when units_ grows.
  KVXSPDevice* device = unit.meter.device.get();
  event.snapshot_text.read = [device] { return snapshot_text(*device); };
  sink.completed(event);
}

// Ends a round at whatever block it had reached. The queue and waiting are emptied so that the
// unit's next first request starts afresh, and the line is built after fail_request so that its
// gloss shows what the driver reports once it knows of the failure.
void MonitoredMeters::fail(Unit& unit, const std::string& why, const std::string& time, RoundSink& sink) {
  unit.meter.modbus->fail_request();
  runtime::requests(*unit.meter.device).clear();
  unit.waiting.reset();
  ++unit.rounds;
  ++unit.meter.tally.failed;
  const std::string line = time + " slave " + std::to_string(unit.meter.slave) + " round " +
                           std::to_string(unit.rounds) + " failed on the line: " + why + "; " +
                           value_gloss(*unit.meter.device);
  // Heard, not asked: no cause of the link's own.
  sink.failed({stamp(unit, time), line, why, "monitor", false});
}

RoundStamp MonitoredMeters::stamp(const Unit& unit, const std::string& time) const {
  // The index comes from pointer arithmetic, so `unit` must be an element of units_ and not a
  // copy. Units are appended and not removed, which keeps a unit's index the same for the whole
  // run.
  const auto index = static_cast<std::size_t>(&unit - units_.data());
  return {RoundKind::driver, time, index, unit.meter.slave, unit.meter.label, unit.rounds};
}

std::vector<std::string> MonitoredMeters::report() const {
  std::vector<std::string> lines;
  for (const Unit& unit : units_)
    lines.push_back(unit.meter.label + ": driver rounds " + std::to_string(unit.meter.tally.completed) +
                    " completed, " + std::to_string(unit.meter.tally.failed) + " failed");
  if (units_.empty()) lines.push_back("no unit's traffic carried the driver's round");
  return lines;
}
