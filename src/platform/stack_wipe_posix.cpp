// The end of a POSIX thread's stack, from its attributes (glibc's pthread_getattr_np), once per
// thread: for the main thread glibc reads /proc/self/maps to answer. A call that runs on another
// stack (a signal stack, a coroutine's own block) is not on the stack the attributes describe,
// and gets no wipe: how far its stack reaches is not known.
#include <pthread.h>

#include "platform/stack_wipe.h"

namespace vqx::platform {

namespace {

// Kept free above the guard pages: the wipe never comes near them.
constexpr std::uintptr_t kMargin = 16 * 1024;

struct Bounds {
  std::uintptr_t floor = 0;  // 0: not known
  std::uintptr_t top = 0;
};

Bounds askBounds() noexcept {
  Bounds bounds;
#if defined(__GLIBC__)
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return bounds;
  void* low = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0 &&
                     pthread_attr_getguardsize(&attributes, &guard) == 0 && low != nullptr;
  pthread_attr_destroy(&attributes);
  if (known) {
    bounds.floor = reinterpret_cast<std::uintptr_t>(low) + guard + kMargin;
    bounds.top = reinterpret_cast<std::uintptr_t>(low) + size;
  }
#endif
  return bounds;
}

}  // namespace

std::uintptr_t stackFloor() noexcept {
  thread_local bool asked = false;
  thread_local Bounds bounds;
  if (!asked) {
    bounds = askBounds();
    asked = true;
  }
  const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here > bounds.floor && here < bounds.top ? bounds.floor : 0;
}

}  // namespace vqx::platform
