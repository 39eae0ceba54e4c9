// SPDX-License-Identifier: Apache-2.0
// The newest of a stream of values, handed from one writer to one reader
// without either ever waiting for the other: three slots, one the writer
// fills, one the reader reads and one in between, which each side swaps for
// its own with one atomic exchange. The writer never blocks, whatever the
// reader is doing or how long it takes; the reader gets whole values only,
// the newest one published before it looked.
#pragma once

#include <atomic>
#include <cstdint>

template <typename T>
class LatestValue {
 public:
  // Writer: fill next(), then publish() it. Only one thread writes at a time.
  T& next() { return slots_[back_]; }
  void publish() { back_ = middle_.exchange(back_ | fresh, std::memory_order_acq_rel) & index; }

  // Reader: true, with latest() the newest value, if one was published since
  // the last take. Only one thread reads at a time.
  bool take() {
    if ((middle_.load(std::memory_order_relaxed) & fresh) == 0) return false;
    front_ = middle_.exchange(front_, std::memory_order_acq_rel) & index;
    return true;
  }
  const T& latest() const { return slots_[front_]; }

 private:
  // A 32-bit word: lock-free on the gateway too, where 64-bit atomics would
  // need a library (and a lock).
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the exchange takes no lock");
  static constexpr std::uint32_t index = 3;
  static constexpr std::uint32_t fresh = 4;

  T slots_[3]{};
  std::uint32_t back_ = 0;                // the writer's slot
  std::atomic<std::uint32_t> middle_{1};  // the slot in between, and whether it is new to the reader
  std::uint32_t front_ = 2;               // the reader's slot
};
