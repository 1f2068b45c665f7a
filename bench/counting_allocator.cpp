// The counting malloc family. glibc's own entry points (__libc_*) do the work, so blocks taken
// before the wrappers bound, or by memalign and friends, are still released correctly.
#include "counting_allocator.h"

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {

// Relaxed counters: a few nanoseconds per block on a call that takes milliseconds.
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gBytes{0};
std::atomic<uint64_t> gReleases{0};
std::atomic<bool> gCounting{false};

bool counting() noexcept {
  return gCounting.load(std::memory_order_relaxed);
}

void countAllocation(size_t size) noexcept {
  if (!counting()) return;
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(size, std::memory_order_relaxed);
}

}  // namespace

namespace vqxbench {

HeapCounts heapCounts() noexcept {
  HeapCounts counts;
  counts.allocations = gAllocations.load(std::memory_order_relaxed);
  counts.bytes = gBytes.load(std::memory_order_relaxed);
  counts.releases = gReleases.load(std::memory_order_relaxed);
  return counts;
}

void setHeapCounting(bool on) noexcept {
  gCounting.store(on, std::memory_order_relaxed);
}

}  // namespace vqxbench

extern "C" {

void* malloc(size_t size) {
  void* block = __libc_malloc(size);
  if (block != nullptr) countAllocation(size);
  return block;
}

void* calloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  if (block != nullptr) countAllocation(count * size);
  return block;
}

void* realloc(void* old, size_t size) {
  void* block = __libc_realloc(old, size);
  // A moved or new block counts as one taken and, for a moved one, one given back.
  if (block != nullptr && block != old) {
    countAllocation(size);
    if (old != nullptr && counting()) gReleases.fetch_add(1, std::memory_order_relaxed);
  }
  if (block == nullptr && size == 0 && old != nullptr && counting()) {
    gReleases.fetch_add(1, std::memory_order_relaxed);
  }
  return block;
}

void free(void* block) {
  if (block != nullptr && counting()) gReleases.fetch_add(1, std::memory_order_relaxed);
  __libc_free(block);
}

}  // extern "C"
