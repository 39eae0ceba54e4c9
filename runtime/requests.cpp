// SPDX-License-Identifier: Apache-2.0
#include "runtime/requests.h"

#include <utility>

#include "host/kvx_device.h"
#include "runtime/device_context.h"

namespace runtime {

// Keeps a device's waiting requests in a ring described by head_ and count_, guarded by mutex_.
// push adds at the tail and take removes at the head, so they leave in order of arrival.
// answer_inside sets the master that gets requests directly instead.
void Requests::push(Request request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == ring_.size()) {
    // Full: the queued requests move, oldest first, into a ring twice the size.
    std::vector<Request> larger(ring_.empty() ? 4 : 2 * ring_.size());
    // With four slots and head_ at 3, the second oldest is in slot 0.
    for (std::size_t i = 0; i < count_; ++i) larger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(larger);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = std::move(request);
  ++count_;
}

std::optional<Request> Requests::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0) return std::nullopt;
  Request request = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return request;
}

std::size_t Requests::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

void Requests::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Overwriting the slots also drops the values queued writes held.
  for (Request& request : ring_) request = Request{};
  head_ = 0;
  count_ = 0;
}

Requests& requests(const KVXVDevice& device) { return device.host_context()->requests; }

void answer_inside(const KVXVDevice& device, Master* master) {
  // Pairs with the acquire load in hand_to_master.
  device.host_context()->master.store(master, std::memory_order_release);
}

}  // namespace runtime
