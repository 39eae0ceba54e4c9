// Inside the stand-in host: how its operations log themselves. Nothing is
// built unless recording is on, so a benchmark with recording off measures the
// plug-in, not the fake.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>

#include "standin/standin.h"

namespace standin {

// Internal to the library, so reached directly and not through its symbol
// table: they are on the path of every host operation.
// The recording switch is a flag of its own, constant-initialised, so that
// with recording off an operation pays one load for it.
extern __attribute__((visibility("hidden"))) std::atomic<bool> recording_on;
inline bool recording() { return recording_on.load(std::memory_order_relaxed); }
__attribute__((visibility("hidden"))) bool fixed_calendar(ttime& fields);
__attribute__((visibility("hidden"))) void record(Call call);

// Logs a call of `op` (fill adds its arguments) and throws if the test asked
// this operation to fail.
template <typename Fill>
void enter(const KVXVDevice* device, const char* op, Fill fill) {
  if (recording()) {
    Call call;
    call.device = device;
    call.op = op;
    fill(call);
    record(std::move(call));
  }
  if (device != nullptr && !device->host_context()->throw_on.empty() && device->host_context()->throw_on.count(op) != 0)
    throw std::runtime_error(std::string("stand-in host: ") + op + " failed");
}

inline void enter(const KVXVDevice* device, const char* op) {
  enter(device, op, [](Call&) {});
}

}  // namespace standin
