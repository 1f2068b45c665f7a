// The C runtime's heap on Windows (_msize), and the library pinned by its own address.
#include <malloc.h>
#include <windows.h>

#include "platform/heap_block.h"

namespace vqx::platform {

std::size_t heapBlockSize(void* block) noexcept {
  return block != nullptr ? _msize(block) : 0;
}

void pinLibraryInMemory() noexcept {
  HMODULE self = nullptr;
  // Any address inside this DLL names it; the handle is never released on purpose.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&pinLibraryInMemory), &self);
}

}  // namespace vqx::platform
