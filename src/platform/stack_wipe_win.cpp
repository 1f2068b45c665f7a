// The lowest committed page of the thread's stack, from its thread information block: every
// page a call used lies above it, and nothing below it is touched (no guard page, no growth).
#include <windows.h>

#include "platform/stack_wipe.h"

namespace vqx::platform {

std::uintptr_t stackFloor() noexcept {
  const NT_TIB* block = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
  return block != nullptr ? reinterpret_cast<std::uintptr_t>(block->StackLimit) : 0;
}

}  // namespace vqx::platform
