// The process's own writable memory, region by region, for the suites that scan it for secrets
// left behind. Listing the regions calls only the C library and the system (open/read of
// /proc/self/maps; VirtualQuery on Windows), never the C++ library's streams, so that a scan
// makes no first call into a lazily bound library of its own while a secret is about.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vqxtest {

struct MemoryRegion {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string name;  // the mapped file or "[heap]"/"[stack]"; "[image]"/"[mapped]" on Windows
};

// Committed, readable and writable regions no larger than `largest` bytes (sanitizer shadow
// memory spans terabytes no heap comes near); guard pages are left out.
std::vector<MemoryRegion> writableRegions(std::uintptr_t largest);

}  // namespace vqxtest
