// glibc's heap: malloc_usable_size. The shared library is linked with -z nodelete.
#include <malloc.h>

#include "platform/heap_block.h"

namespace vqx::platform {

std::size_t heapBlockSize(void* block) noexcept {
  return block != nullptr ? malloc_usable_size(block) : 0;
}

void pinLibraryInMemory() noexcept {}

}  // namespace vqx::platform
