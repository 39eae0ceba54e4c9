// SPDX-License-Identifier: Apache-2.0
// What the stress tests share: a meter set up for a long run beside clients,
// and client threads that call it flat out until the poller is done, each
// reporting what it found wrong.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/value.h>

#include "meter/qrm710.h"
#include "standin/standin.h"

namespace stress {

// The test recorder's recording is off while one lives: a long run must not
// keep every call.
class LongRunMeter {
 public:
  explicit LongRunMeter(unsigned int id) {
    standin::set_recording(false);
    meter.device_id = id;
    meter.InitSetting(Json::Value(Json::objectValue));
  }
  ~LongRunMeter() { standin::set_recording(true); }
  LongRunMeter(const LongRunMeter&) = delete;
  LongRunMeter& operator=(const LongRunMeter&) = delete;

  QRM710 meter;
};

class ClientThreads {
 public:
  // A client's loop: runs until `done`, and returns at once after a report.
  using Loop = std::function<void(ClientThreads& clients, const std::atomic<bool>& done)>;

  ClientThreads() = default;
  ~ClientThreads() { stop(); }
  ClientThreads(const ClientThreads&) = delete;
  ClientThreads& operator=(const ClientThreads&) = delete;

  // Returns once the thread runs, so that the poller's rounds start beside it.
  void start(Loop loop) {
    std::atomic<bool> running{false};
    threads_.emplace_back([this, &running, loop = std::move(loop)] {
      running = true;
      loop(*this, done_);
    });
    while (!running.load()) std::this_thread::yield();
  }

  // The poller is done: every client ends its loop and is joined.
  void stop() {
    done_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  void report(const std::string& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
  }
  std::vector<std::string> faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
  }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<std::string> faults_;
};

}  // namespace stress
