// The stack's wipe: one block on the stack, as deep as the stack allows, zeroed. On Windows the
// compiler probes a dynamic allocation page by page (__chkstk), as it does a large frame.
#include "platform/stack_wipe.h"

#include "platform/secure_wipe.h"

namespace vqx::platform {

__attribute__((noinline)) void wipeStackBelow(std::size_t reach) noexcept {
  const std::uintptr_t floor = stackFloor();
  const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // The block starts below this frame and is aligned: the slack keeps its end above the floor.
  constexpr std::uintptr_t kSlack = 512;
  if (floor == 0 || here <= floor + kSlack) return;
  std::size_t depth = here - floor - kSlack;
  if (depth > reach) depth = reach;
  depth &= ~static_cast<std::size_t>(63);
  if (depth == 0) return;
  void* area = __builtin_alloca(depth);
  secureWipe(area, depth);
  // The block is used after the wipe, so that no compiler takes the alloca away with it.
  __asm__ volatile("" : : "r"(area) : "memory");
}

}  // namespace vqx::platform
