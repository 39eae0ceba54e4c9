// SPDX-License-Identifier: Apache-2.0
#include "runtime/observer.h"

#include <atomic>

namespace runtime {
namespace {

// Constant-initialised, so that it is there before any static constructor
// of a test's installs a recorder.
std::atomic<Observer*> installed{nullptr};

}  // namespace

void observe(Observer* observer) { installed.store(observer, std::memory_order_release); }

Observer* observer() { return installed.load(std::memory_order_acquire); }

}  // namespace runtime
