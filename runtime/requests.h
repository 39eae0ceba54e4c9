// SPDX-License-Identifier: Apache-2.0
// Each device's Modbus requests as the host's master sees them: the driver's
// read and write calls push a request, the master takes it, performs it on the
// line and hands the outcome back through the device's complete_request or
// fail_request.
//
// Answers come one of two ways, as they do on real hosts: queued (the request
// call returns at once and the master answers later, from its own loop), or
// inside the request (a master attached to the device performs the request
// before the driver's call returns, so the answer reaches process_payload
// re-entrantly).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

class KVXVDevice;
class SPModbus;

namespace runtime {

// One request a driver made.
struct Request {
  enum class Kind { read, write_one, write_many };
  Kind kind = Kind::read;
  int address = 0;
  int count = 0;
  std::vector<std::uint16_t> values;  // a write's, taken before the driver's call returned
};

// A device's requests, oldest first. Clients may queue a write from another
// thread than the master's, hence the lock. A ring that only ever grows: a
// polling round pushes and takes two requests, and in the steady state that
// allocates nothing (a deque would allocate a block now and then as its front
// moves on).
class Requests {
 public:
  void push(Request request);
  std::optional<Request> take();
  std::size_t size() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Request> ring_;
  std::size_t head_ = 0;   // the oldest
  std::size_t count_ = 0;  // queued, from head_ on, wrapping
};

// A master that answers inside the request call.
class Master {
 public:
  virtual ~Master() = default;
  // Performs the request and hands its outcome to the device before
  // returning.
  virtual void perform(SPModbus& device, const Request& request) = 0;
};

// The device's queue.
Requests& requests(const KVXVDevice& device);

// Attaches a master that answers inside each request call from now on (null:
// queued again). Requests already queued stay queued.
void answer_inside(const KVXVDevice& device, Master* master);

}  // namespace runtime
