// The stand-in host: a fake of the host framework that records every call a
// plug-in makes into it, lets a test choose what the host answers, and queues
// the Modbus requests for a test (or a real link) to answer.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/kvx_device.h"
#include "host/ttime.h"

namespace standin {

// One call from the plug-in into the host.
struct Call {
  const void* device = nullptr;  // null for free functions (get_ttime)
  std::string op;                // "SendSP", "modbus_read_registers", ...
  std::vector<long long> args;   // integer arguments, in order
  std::string name;              // text arguments (check names)
  std::string condition;
  double number = 0.0;               // value of a check
  std::vector<unsigned char> bytes;  // record handed over
  std::vector<std::uint16_t> words;  // register values of a write
};

// A Modbus request the device queued with its master.
struct Request {
  enum class Kind { read, write_one, write_many };
  Kind kind = Kind::read;
  int address = 0;
  int count = 0;
  std::vector<std::uint16_t> values;
};

}  // namespace standin

// Per-device state of the stand-in host. Results and faults are the test's to
// set; the request queue is the master's.
struct KVXDeviceContext {
  std::mutex mutex;
  std::deque<standin::Request> pending;

  int init_setting_result = 0;
  int refresh_result = 0;
  int open_port_result = 0;
  std::map<std::string, bool> ao_report;  // CheckAOReport's answer by name
  bool batch_result = false;              // DoBatchCheckThreshold's answer

  // Operations that throw std::runtime_error instead of working. Set before
  // the device is driven.
  std::set<std::string> throw_on;
  // Off: requests are logged but not queued (benchmarks answer directly).
  bool queue_requests = true;
};

namespace standin {

KVXDeviceContext& context(const KVXVDevice& device);

// The calls made so far, in order, for all devices.
std::vector<Call> calls();
// The calls one device made, plus those of free functions.
std::vector<Call> calls(const KVXVDevice& device);
// Just the operation names of calls(device).
std::vector<std::string> ops(const KVXVDevice& device);
void clear_calls();
// Recording off: the host's operations then do nothing but their work.
void set_recording(bool on);

// Makes get_ttime return these fields whatever the time (null: the real
// conversion again).
void fix_calendar(const ttime* fields);

// Takes the oldest queued request of a device, if any.
std::optional<Request> take_request(const KVXVDevice& device);
std::size_t pending_requests(const KVXVDevice& device);

// Answers the oldest queued request (any request, with queueing off): the
// words as the master leaves them in rx_registers, then process_payload.
// Returns process_payload's result. Inline, and the queue left alone when
// queueing is off, so that a benchmarked round pays for nothing of the fake's.
inline int answer(SPModbus& device, const std::vector<std::uint16_t>& words) {
  if (device.host_context()->queue_requests) take_request(device);
  return device.complete_request(SPModbus::tab_holding_registers, words.data(),
                                 static_cast<unsigned int>(words.size()));
}
// Drops the oldest queued request as failed: on_error.
int fail(SPModbus& device);

}  // namespace standin
