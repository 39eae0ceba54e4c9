// SPDX-License-Identifier: Apache-2.0
// The test recorder: an observer of the host runtime that logs every call a
// plug-in makes into the host, lets a test choose what the host answers and
// which operations fail, and fixes the calendar. Linking any of it into a test
// installs it for the whole process.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/kvx_device.h"
#include "host/ttime.h"
#include "runtime/requests.h"

namespace standin {

// One call from the plug-in into the host.
struct Call {
  const void* device = nullptr;  // null for free functions (get_ttime)
  std::string op;                // "SendSP", "modbus_read_registers", ...
  std::vector<long long> args;   // integer arguments, in order
  std::string name;              // text arguments (check names; InitSetting's settings as JSON)
  std::string condition;
  double number = 0.0;               // value of a check
  std::vector<unsigned char> bytes;  // record handed over
  std::vector<std::uint16_t> words;  // register values of a write
};

using Request = runtime::Request;

// What the host answers one device, and its operations that fail: the test's
// to set, before the device is driven.
struct Host {
  int init_setting_result = 0;
  int refresh_result = 0;
  int open_port_result = 0;
  std::map<std::string, bool> ao_report;  // CheckAOReport's answer by name
  bool batch_result = false;              // DoBatchCheckThreshold's answer
  // Operations that throw std::runtime_error instead of working; its text
  // starts with injected_failure.
  std::set<std::string> throw_on;
};

constexpr char injected_failure[] = "test recorder: ";

Host& context(const KVXVDevice& device);

// The calls made so far, in order, for all devices.
std::vector<Call> calls();
// The calls one device made, plus those of free functions.
std::vector<Call> calls(const KVXVDevice& device);
// Just the operation names of calls(device).
std::vector<std::string> ops(const KVXVDevice& device);
void clear_calls();
// Recording off: calls are not logged (a long run must not keep them all);
// answers and failures still apply.
void set_recording(bool on);

// Makes get_ttime return these fields whatever the time (null: the real
// conversion again).
void fix_calendar(const ttime* fields);

// Takes the oldest queued request of a device, if any.
std::optional<Request> take_request(const KVXVDevice& device);
std::size_t pending_requests(const KVXVDevice& device);

// Answers the oldest queued request: the words as the master leaves them in
// rx_registers, then process_payload. Returns process_payload's result.
int answer(SPModbus& device, const std::vector<std::uint16_t>& words);
// Drops the oldest queued request as failed: on_error.
int fail(SPModbus& device);

}  // namespace standin
