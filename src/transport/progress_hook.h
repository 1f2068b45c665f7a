// ProgressHook: the caller's progress callback of the current thread, and ProgressPacer, which
// paces its calls within one transfer. Only byte counts ever reach the callback, never a byte
// of a request or an answer; no exception of the callback gets past the pacer.
#pragma once

#include <chrono>
#include <cstdint>

#include "VantQixRestClient.h"

namespace vqx {

struct ProgressHook {
  VqxProgressCallback callback = nullptr;
  void* context = nullptr;
};

// What setProgressCallback set on this thread (a null callback: none).
ProgressHook threadProgressHook() noexcept;
void setThreadProgressHook(ProgressHook hook) noexcept;

// The calls of one attempt's hook: the first as soon as body bytes arrive, then at most one
// per kInterval while the count grows, and one more when the whole body is in. Each returns
// false when the caller asked for the transfer to end (a non-zero return, or an exception).
class ProgressPacer {
 public:
  static constexpr std::chrono::milliseconds kInterval{250};

  ProgressPacer() noexcept = default;
  explicit ProgressPacer(ProgressHook hook) noexcept : hook_(hook) {}

  bool active() const noexcept { return hook_.callback != nullptr; }
  bool onProgress(std::int64_t received, std::int64_t expected) noexcept;
  bool finish(std::int64_t received, std::int64_t expected) noexcept;

 private:
  bool report(std::int64_t received, std::int64_t expected) noexcept;

  ProgressHook hook_;
  bool reported_ = false;
  std::int64_t lastReceived_ = 0;
  std::chrono::steady_clock::time_point lastAt_{};
};

}  // namespace vqx
