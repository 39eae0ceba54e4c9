// SPDX-License-Identifier: Apache-2.0
// Heap accounting for the benchmark binary: malloc and free are replaced by
// counting versions, so every allocation made by the driver, JsonCpp (whose
// keys and strings are malloc'ed, not new'ed) and the host runtime is seen.
#pragma once

#include <cstdint>

namespace alloc_count {

struct Totals {
  std::uint64_t allocations = 0;  // blocks allocated, ever (a realloc counts as one)
  std::int64_t live_blocks = 0;   // allocated and not yet freed
  std::int64_t live_bytes = 0;    // their size as the allocator holds them (usable size plus chunk header)
};

Totals now();

// Allocations made by one call of `op`, counted on this thread's watch.
template <typename Op>
std::uint64_t allocations_of(Op&& op) {
  const std::uint64_t before = now().allocations;
  op();
  return now().allocations - before;
}

}  // namespace alloc_count
