// The counter behind failNextRandomDraws.
#include "platform/random_failure.h"

#include <atomic>

namespace vqx::platform {
namespace {

// Tests set this count and each GenerateRandom call takes at most one from it, atomically, so
// concurrent draws never use up more failures than were set.
std::atomic<int> g_failuresLeft{0};

}  // namespace

void failNextRandomDraws(int count) noexcept {
  g_failuresLeft.store(count > 0 ? count : 0);
}

bool takeInjectedRandomFailure() noexcept {
  int left = g_failuresLeft.load();
  while (left > 0) {
    if (g_failuresLeft.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

}  // namespace vqx::platform
