// Counts the heap blocks the whole process takes (library, libcurl, OpenSSL, the C++ runtime):
// the executable's malloc family wraps glibc's and is what every shared object binds to.
#pragma once

#include <cstdint>

namespace vqxbench {

struct HeapCounts {
  uint64_t allocations = 0;  // malloc, calloc, realloc with a new block
  uint64_t bytes = 0;        // bytes asked for by those
  uint64_t releases = 0;     // free of a non-null block
};

HeapCounts heapCounts() noexcept;

// Off at start. Counting from many threads at once makes them fight over the counters' cache
// line, so the multi-threaded runs leave it off.
void setHeapCounting(bool on) noexcept;

}  // namespace vqxbench
