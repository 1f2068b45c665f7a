// The thread's progress callback and the pacing of its calls.
#include "transport/progress_hook.h"

namespace vqx {
namespace {

// Per thread, so that a caller's progress display follows its own calls only.
thread_local ProgressHook t_hook;

}  // namespace

ProgressHook threadProgressHook() noexcept {
  return t_hook;
}

void setThreadProgressHook(ProgressHook hook) noexcept {
  if (hook.callback == nullptr) hook = ProgressHook{};
  t_hook = hook;
}

bool ProgressPacer::onProgress(std::int64_t received, std::int64_t expected) noexcept {
  if (hook_.callback == nullptr || received <= lastReceived_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (reported_ && now - lastAt_ < kInterval) return true;
  lastAt_ = now;
  return report(received, expected);
}

bool ProgressPacer::finish(std::int64_t received, std::int64_t expected) noexcept {
  if (hook_.callback == nullptr) return true;
  return report(received, expected);
}

bool ProgressPacer::report(std::int64_t received, std::int64_t expected) noexcept {
  reported_ = true;
  lastReceived_ = received;
  try {
    return hook_.callback(hook_.context, received, expected) == 0;
  } catch (...) {
    // An exception must not unwind through libcurl's frames: the caller's callback failed.
    return false;
  }
}

}  // namespace vqx
