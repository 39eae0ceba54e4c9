#include "runtime/requests.h"

#include <utility>

#include "host/kvx_device.h"
#include "runtime/device_context.h"

namespace runtime {

void Requests::push(Request request) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.push_back(std::move(request));
}

std::optional<Request> Requests::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.empty()) return std::nullopt;
  Request request = std::move(pending_.front());
  pending_.pop_front();
  return request;
}

std::size_t Requests::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

void Requests::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.clear();
}

Requests& requests(const KVXVDevice& device) { return device.host_context()->requests; }

void answer_inside(const KVXVDevice& device, Master* master) {
  device.host_context()->master.store(master, std::memory_order_release);
}

}  // namespace runtime
