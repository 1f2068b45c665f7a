// Deadline: the moment by which one call must be over. Made once when the call starts and
// handed down by value, so that every wait of the call (the CA file, each attempt of a
// transfer) draws on the same time and no layer starts a clock of its own.
#pragma once

#include <chrono>

namespace vqx {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No limit at all.
  Deadline() noexcept = default;

  static Deadline after(Clock::duration span) noexcept { return Deadline(Clock::now() + span); }

  // The same limit `reserve` sooner, for a wait that must leave the rest of the call its time;
  // no limit stays none.
  Deadline earlier(Clock::duration reserve) const noexcept {
    return bounded_ ? Deadline(at_ - reserve) : Deadline();
  }

  bool bounded() const noexcept { return bounded_; }
  // Meaningful only when bounded().
  Clock::time_point at() const noexcept { return at_; }

  // What is left, never below zero; Clock::duration::max() without a limit.
  Clock::duration left() const noexcept {
    if (!bounded_) return Clock::duration::max();
    const Clock::time_point now = Clock::now();
    return now >= at_ ? Clock::duration::zero() : at_ - now;
  }

 private:
  explicit Deadline(Clock::time_point at) noexcept : bounded_(true), at_(at) {}

  bool bounded_ = false;
  Clock::time_point at_{};
};

}  // namespace vqx
