// SPDX-License-Identifier: Apache-2.0
// The recorder behind the standin:: functions, installed as the runtime's
// observer when the program starts.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <json/writer.h>

#include "runtime/observer.h"
#include "standin/standin.h"

namespace standin {
namespace {

// Watches the calls that reach the host runtime: called logs a copy of each while recording is on,
// then picks the answer, or throws, according to the Host a test has set up for that device. A
// single instance serves the whole process and is registered during static initialisation; the
// free functions at the end forward to it or to the runtime's request queue. One mutex guards the
// log, the hosts and the fixed calendar, while the recording switch is an atomic read without it.
class Recorder : public runtime::Observer {
 public:
  long long called(const runtime::HostCall& c, long long result) override {
    // Logged before any throw below, so a call that is made to fail still appears in the log.
    if (recording_.load(std::memory_order_relaxed)) log(c);
    if (c.device == nullptr) return result;
    const Host* host = find(*c.device);
    // A device whose context was never asked for has no entry, and the runtime's own result
    // stands.
    if (host == nullptr) return result;
    // Applies to any operation name, including those without a configurable answer; for OpenPort
    // the text is "test recorder: OpenPort failed".
    if (host->throw_on.count(c.op) != 0) throw std::runtime_error(injected_failure + std::string(c.op) + " failed");
    const std::string op = c.op;
    if (op == "InitSetting") return host->init_setting_result;
    if (op == "RefreshStatus") return host->refresh_result;
    if (op == "OpenPort") return host->open_port_result;
    if (op == "DoBatchCheckThreshold") return host->batch_result ? 1 : 0;
    if (op == "CheckAOReport") {
      const auto answer = host->ao_report.find(*c.name);
      return answer != host->ao_report.end() && answer->second ? 1 : 0;
    }
    return result;
  }

  bool calendar(ttime& fields) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fixed_) return false;
    fields = fixed_fields_;
    return true;
  }

  // Entries are keyed by address, so without this a later device at the same address would inherit
  // the old answers. References from context to this device's Host end here; its logged calls
  // stay.
  void forget(const KVXVDevice& device) override {
    std::lock_guard<std::mutex> lock(mutex_);
    hosts_.erase(&device);
  }

  Host& host(const KVXVDevice& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Creates a default Host on first use, unlike find, and from then on its answers replace the
    // runtime's results.
    return hosts_[&device];
  }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can walk it without the lock while further calls are logged.
    return calls_;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  void set_recording(bool on) { recording_.store(on, std::memory_order_relaxed); }

  void fix_calendar(const ttime* fields) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null pointer leaves the old fields in place; clearing fixed_ is enough, as calendar checks
    // it first.
    if (fields != nullptr) fixed_fields_ = *fields;
    fixed_ = fields != nullptr;
  }

 private:
  // Nodes of a map stay put, so a test's reference to its Host survives
  // other devices coming and going.
  const Host* find(const KVXVDevice& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = hosts_.find(&device);
    return found == hosts_.end() ? nullptr : &found->second;
  }

  void log(const runtime::HostCall& c) {
    // The entry is built with its own copies before the lock is taken, so only the append is done
    // under the mutex.
    Call call;
    call.device = c.device;
    call.op = c.op;
    call.args.assign(c.args, c.args + c.arg_count);
    if (c.name != nullptr) call.name = *c.name;
    if (c.settings != nullptr) call.name = Json::FastWriter().write(*c.settings);
    if (c.condition != nullptr) call.condition = *c.condition;
    call.number = c.number;
    if (c.bytes != nullptr) call.bytes.assign(c.bytes, c.bytes + c.length);
    if (c.words != nullptr) call.words.assign(c.words, c.words + c.word_count);
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::atomic<bool> recording_{true};
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<const KVXVDevice*, Host> hosts_;
  bool fixed_ = false;
  ttime fixed_fields_{};
};

// Never destroyed: devices of a test may outlive every static of this file.
Recorder& recorder() {
  // Built on first use, so it exists whichever static initialiser asks for it first.
  static Recorder* const instance = new Recorder;
  return *instance;
}

// Installed before main, so that a test's first device is observed.
const bool installed = (runtime::observe(&recorder()), true);

}  // namespace

Host& context(const KVXVDevice& device) { return recorder().host(device); }

std::vector<Call> calls() { return recorder().calls(); }

std::vector<Call> calls(const KVXVDevice& device) {
  std::vector<Call> mine;
  // calls() returns a copy, so moving entries out of it leaves the recorder's log intact.
  for (Call& call : calls())
    if (call.device == &device || call.device == nullptr) mine.push_back(std::move(call));
  return mine;
}

std::vector<std::string> ops(const KVXVDevice& device) {
  std::vector<std::string> names;
  for (const Call& call : calls(device)) names.push_back(call.op);
  return names;
}

void clear_calls() { recorder().clear(); }
void set_recording(bool on) { recorder().set_recording(on); }
void fix_calendar(const ttime* fields) { recorder().fix_calendar(fields); }

std::optional<Request> take_request(const KVXVDevice& device) { return runtime::requests(device).take(); }
std::size_t pending_requests(const KVXVDevice& device) { return runtime::requests(device).size(); }

int answer(SPModbus& device, const std::vector<std::uint16_t>& words) {
  // Taken off before the answer is delivered, so a request the driver makes from process_payload
  // is not the one removed. With an empty queue the words are delivered all the same.
  take_request(device);
  return device.complete_request(SPModbus::tab_holding_registers, words.data(),
                                 static_cast<unsigned int>(words.size()));
}

int fail(SPModbus& device) {
  take_request(device);
  return device.fail_request();
}

}  // namespace standin
