// The memory functions handed to libcurl: the C runtime's own, with every block wiped over its
// whole usable size before it goes back, and a realloc that never lets the C runtime move or
// shrink a block behind libcurl's back (either would free bytes unwiped).
#include "transport/curl_memory.h"

#include <curl/mprintf.h>

#include <cstdlib>
#include <cstring>

#include "base/allocation_meter.h"
#include "platform/heap_block.h"
#include "platform/secure_wipe.h"

namespace vqx {
namespace {

// Counts this thread's wiping frees, so that curlMemoryIsWiped can tell whose free libcurl
// calls.
thread_local unsigned long t_wipedFrees = 0;

// Every block is counted by its usable size, taken and given back alike.
void* counted(void* block) {
  if (block != nullptr) AllocationMeter::noteAllocated(platform::heapBlockSize(block));
  return block;
}

void* curlMalloc(std::size_t size) {
  return counted(std::malloc(size));
}

void wipingFree(void* block) {
  if (block == nullptr) return;
  const std::size_t usable = platform::heapBlockSize(block);
  platform::secureWipe(block, usable);
  AllocationMeter::noteReleased(usable);
  ++t_wipedFrees;
  std::free(block);
}

void* wipingRealloc(void* block, std::size_t size) {
  if (block == nullptr) return curlMalloc(size);
  const std::size_t usable = platform::heapBlockSize(block);
  if (size <= usable) return block;  // a smaller request fits where it is: nothing is freed
  void* moved = curlMalloc(size);
  if (moved == nullptr) return nullptr;  // as realloc: the old block stays the caller's
  std::memcpy(moved, block, usable);
  wipingFree(block);
  return moved;
}

char* curlStrdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(curlMalloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void* curlCalloc(std::size_t count, std::size_t size) {
  return counted(std::calloc(count, size));
}

}  // namespace

CURLcode initCurlWithWipingMemory() noexcept {
  // libcurl may call these until the process ends: the library must stay loaded.
  platform::pinLibraryInMemory();
  return curl_global_init_mem(CURL_GLOBAL_ALL, &curlMalloc, &wipingFree, &wipingRealloc,
                              &curlStrdup, &curlCalloc);
}

bool curlMemoryIsWiped() noexcept {
  const unsigned long before = t_wipedFrees;
  char* probe = curl_maprintf("%s", "probe");  // allocated and freed by libcurl's functions
  if (probe == nullptr) return false;
  curl_free(probe);
  return t_wipedFrees != before;
}

CurlText::CurlText(char* text) noexcept
    : text_(text), size_(text != nullptr ? std::strlen(text) : 0) {}

CurlText::~CurlText() {
  if (text_ == nullptr) return;
  platform::secureWipe(text_, size_);
  curl_free(text_);
}

}  // namespace vqx
