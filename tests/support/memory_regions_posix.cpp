// The writable regions of this process from /proc/self/maps, read with open/read and parsed by
// hand: no stream, no locale, nothing of the C++ library's that could be bound at first use.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "memory_regions.h"

namespace vqxtest {
namespace {

// The hexadecimal number at `*at`, leaving `*at` after it.
std::uintptr_t readHex(const char** at, const char* end) {
  std::uintptr_t value = 0;
  for (; *at < end; ++*at) {
    const char c = **at;
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) break;
    value = value * 16 + static_cast<std::uintptr_t>(digit);
  }
  return value;
}

// One line: "start-end perms offset dev inode   name".
void addRegion(const char* line, const char* end, std::uintptr_t largest,
               std::vector<MemoryRegion>& out) {
  MemoryRegion region;
  const char* at = line;
  region.start = readHex(&at, end);
  if (at == end || *at != '-') return;
  ++at;
  region.end = readHex(&at, end);
  if (end - at < 3 || at[0] != ' ' || at[1] != 'r' || at[2] != 'w') return;
  if (region.end <= region.start || region.end - region.start > largest) return;
  // The name follows four more fields: perms, offset, device, inode.
  for (int field = 0; field < 4 && at < end; ++field) {
    while (at < end && *at == ' ') ++at;
    while (at < end && *at != ' ') ++at;
  }
  while (at < end && *at == ' ') ++at;
  region.name.assign(at, static_cast<std::size_t>(end - at));
  out.push_back(region);
}

}  // namespace

std::vector<MemoryRegion> writableRegions(std::uintptr_t largest) {
  std::vector<MemoryRegion> out;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  // A line is well under a page; a line cut by the buffer's end is kept for the next read.
  char buffer[1 << 16];
  std::size_t held = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer + held, sizeof buffer - held);
    if (got <= 0) break;
    held += static_cast<std::size_t>(got);
    const char* line = buffer;
    const char* const filled = buffer + held;
    for (const char* newline;
         (newline = static_cast<const char*>(std::memchr(line, '\n', filled - line))) != nullptr;
         line = newline + 1) {
      addRegion(line, newline, largest, out);
    }
    held = static_cast<std::size_t>(filled - line);
    if (held == sizeof buffer) held = 0;  // no line is that long: drop it
    std::memmove(buffer, line, held);
  }
  ::close(fd);
  return out;
}

}  // namespace vqxtest
