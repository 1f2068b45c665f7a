// The lowest committed page of the thread's stack, from its thread information block: every
// page a call used lies above it, and nothing below it is touched (no guard page, no growth).
// A fiber's switch changes the block's bounds with the stack; a frame outside them gets no wipe.
#include <windows.h>

#include "platform/stack_wipe.h"

namespace vqx::platform {

std::uintptr_t stackFloor() noexcept {
  const NT_TIB* block = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
  if (block == nullptr) return 0;
  const std::uintptr_t floor = reinterpret_cast<std::uintptr_t>(block->StackLimit);
  const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(block->StackBase);
  const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here > floor && here < top ? floor : 0;
}

}  // namespace vqx::platform
