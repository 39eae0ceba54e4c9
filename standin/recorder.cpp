#include <atomic>
#include <mutex>
#include <utility>

#include "standin/recorder.h"
#include "standin/standin.h"

namespace standin {
namespace {

struct Calendar {
  std::mutex mutex;
  std::atomic<bool> fixed{false};
  ttime fields{};
};

Calendar& calendar() {
  static Calendar instance;
  return instance;
}

struct Log {
  std::mutex mutex;
  std::vector<Call> calls;
};

Log& log() {
  static Log instance;
  return instance;
}

}  // namespace

std::atomic<bool> recording_on{true};

void record(Call call) {
  Log& l = log();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.calls.push_back(std::move(call));
}

std::vector<Call> calls() {
  Log& l = log();
  std::lock_guard<std::mutex> lock(l.mutex);
  return l.calls;
}

std::vector<Call> calls(const KVXVDevice& device) {
  std::vector<Call> mine;
  for (Call& call : calls())
    if (call.device == &device || call.device == nullptr) mine.push_back(std::move(call));
  return mine;
}

std::vector<std::string> ops(const KVXVDevice& device) {
  std::vector<std::string> names;
  for (const Call& call : calls(device)) names.push_back(call.op);
  return names;
}

void clear_calls() {
  Log& l = log();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.calls.clear();
}

void fix_calendar(const ttime* fields) {
  Calendar& c = calendar();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (fields != nullptr) c.fields = *fields;
  c.fixed = fields != nullptr;
}

bool fixed_calendar(ttime& fields) {
  Calendar& c = calendar();
  if (!c.fixed) return false;
  std::lock_guard<std::mutex> lock(c.mutex);
  fields = c.fields;
  return true;
}

void set_recording(bool on) { recording_on.store(on, std::memory_order_relaxed); }

KVXDeviceContext& context(const KVXVDevice& device) { return *device.host_context(); }

std::optional<Request> take_request(const KVXVDevice& device) {
  KVXDeviceContext& ctx = context(device);
  std::lock_guard<std::mutex> lock(ctx.mutex);
  if (ctx.pending.empty()) return std::nullopt;
  Request request = std::move(ctx.pending.front());
  ctx.pending.pop_front();
  return request;
}

std::size_t pending_requests(const KVXVDevice& device) {
  KVXDeviceContext& ctx = context(device);
  std::lock_guard<std::mutex> lock(ctx.mutex);
  return ctx.pending.size();
}

int fail(SPModbus& device) {
  take_request(device);
  return device.fail_request();
}

}  // namespace standin
