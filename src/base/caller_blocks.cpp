// The C runtime's heap as the source of the caller's blocks.
#include "base/caller_blocks.h"

#include <cstdlib>

namespace vqx {

char* CallerBlocks::allocate(std::size_t bytes) noexcept {
  return static_cast<char*>(std::malloc(bytes));
}

void CallerBlocks::release(char* block) noexcept {
  std::free(block);
}

CallerBlocks& runtimeCallerBlocks() noexcept {
  static CallerBlocks blocks;
  return blocks;
}

}  // namespace vqx
