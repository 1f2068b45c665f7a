// The end of a POSIX thread's stack, from its attributes (glibc's pthread_getattr_np), once per
// thread: for the main thread glibc reads /proc/self/maps to answer.
#include <pthread.h>

#include "platform/stack_wipe.h"

namespace vqx::platform {

namespace {

// Kept free above the guard pages: the wipe never comes near them.
constexpr std::uintptr_t kMargin = 16 * 1024;

std::uintptr_t askFloor() noexcept {
#if defined(__GLIBC__)
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0 &&
                     pthread_attr_getguardsize(&attributes, &guard) == 0 && low != nullptr;
  pthread_attr_destroy(&attributes);
  return known ? reinterpret_cast<std::uintptr_t>(low) + guard + kMargin : 0;
#else
  return 0;
#endif
}

}  // namespace

std::uintptr_t stackFloor() noexcept {
  // 1 stands for "asked, not known", so that a failed question is not asked again.
  thread_local std::uintptr_t floor = 0;
  if (floor == 0) {
    const std::uintptr_t asked = askFloor();
    floor = asked != 0 ? asked : 1;
  }
  return floor == 1 ? 0 : floor;
}

}  // namespace vqx::platform
