// SPDX-License-Identifier: Apache-2.0
// The C allocator is replaced in the executable (glibc allows this: every
// library's malloc and free bind to the executable's first), forwarding to
// glibc's own entry points. Counting there sees operator new, which calls
// malloc, and also JsonCpp's keys and strings, which it mallocs itself.
#include "alloc_count.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace {

// glibc keeps one size word in front of every chunk.
constexpr std::int64_t chunk_header = sizeof(std::size_t);

std::atomic<std::uint64_t> allocations{0};
std::atomic<std::int64_t> live_blocks{0};
std::atomic<std::int64_t> live_bytes{0};

std::int64_t footprint(void* p) { return static_cast<std::int64_t>(malloc_usable_size(p)) + chunk_header; }

void* counted(void* p) {
  if (p != nullptr) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    live_blocks.fetch_add(1, std::memory_order_relaxed);
    live_bytes.fetch_add(footprint(p), std::memory_order_relaxed);
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  live_blocks.fetch_sub(1, std::memory_order_relaxed);
  live_bytes.fetch_sub(footprint(p), std::memory_order_relaxed);
}

}  // namespace

namespace alloc_count {

Totals now() {
  Totals t;
  t.allocations = allocations.load(std::memory_order_relaxed);
  t.live_blocks = live_blocks.load(std::memory_order_relaxed);
  t.live_bytes = live_bytes.load(std::memory_order_relaxed);
  return t;
}

}  // namespace alloc_count

extern "C" {

void* malloc(std::size_t size) { return counted(__libc_malloc(size)); }

void* calloc(std::size_t count, std::size_t size) { return counted(__libc_calloc(count, size)); }

void free(void* p) {
  uncounted(p);
  __libc_free(p);
}

void* realloc(void* p, std::size_t size) {
  if (p == nullptr) return malloc(size);
  if (size == 0) {
    free(p);
    return nullptr;
  }
  const std::int64_t old = footprint(p);
  void* moved = __libc_realloc(p, size);
  if (moved == nullptr) return nullptr;
  allocations.fetch_add(1, std::memory_order_relaxed);
  live_bytes.fetch_add(footprint(moved) - old, std::memory_order_relaxed);
  return moved;
}

void* memalign(std::size_t alignment, std::size_t size) { return counted(__libc_memalign(alignment, size)); }

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(std::size_t size) { return memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size); }

void* pvalloc(std::size_t size) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return memalign(page, (size + page - 1) / page * page);
}

}  // extern "C"
