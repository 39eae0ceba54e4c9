// SPDX-License-Identifier: Apache-2.0
// Atomic access to a plain 32-bit host field that two threads use: a client
// may issue commands on its own thread while the master's thread hands over
// answers, and both write exchange_state. The host declares the field as a
// plain int32 and writes it itself, so its type stays the host's; GCC's
// __atomic builtins make each of the driver's accesses atomic in place. A
// naturally aligned 32-bit word is lock-free on the gateway too (plain loads
// and stores with barriers, ll/sc for the exchange): no lock, no libatomic.
#pragma once

#include <cstdint>

static_assert(__atomic_always_lock_free(sizeof(std::int32_t), nullptr), "a 32-bit word is lock-free");
static_assert(alignof(std::int32_t) == sizeof(std::int32_t), "a 32-bit field is naturally aligned");

class SharedWord {
 public:
  explicit SharedWord(std::int32_t& word) : word_(word) {}

  std::int32_t load() const { return __atomic_load_n(&word_, __ATOMIC_ACQUIRE); }
  void store(std::int32_t value) { __atomic_store_n(&word_, value, __ATOMIC_RELEASE); }
  // Replaces `from` with `to` if the word still holds `from`; false, and the
  // word untouched, if another thread replaced it meanwhile.
  bool replace(std::int32_t from, std::int32_t to) {
    return __atomic_compare_exchange_n(&word_, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  }

 private:
  std::int32_t& word_;
};
