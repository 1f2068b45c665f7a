// The library's own heap use, as the tests read it: bytes held in the blocks of the wiping
// allocator (every body, secret and request text) and of libcurl, and the most held at once
// since the last reset. Off unless a test turns it on; off, a note costs one relaxed load.
#pragma once

#include <atomic>
#include <cstddef>

namespace vqx {

class AllocationMeter {
 public:
  static void noteAllocated(std::size_t bytes) noexcept {
    if (counting_.load(std::memory_order_relaxed)) noteAllocatedSlow(bytes);
  }
  static void noteReleased(std::size_t bytes) noexcept {
    if (counting_.load(std::memory_order_relaxed)) noteReleasedSlow(bytes);
  }

  // Turns counting on or off. Blocks taken while it was off and given back while it is on are
  // not counted as given back (the figure never goes below zero).
  static void setCounting(bool on) noexcept;
  // The peak becomes what is held now.
  static void resetPeak() noexcept;
  static std::size_t heldBytes() noexcept;
  static std::size_t peakBytes() noexcept;

 private:
  static void noteAllocatedSlow(std::size_t bytes) noexcept;
  static void noteReleasedSlow(std::size_t bytes) noexcept;

  static std::atomic<bool> counting_;
};

}  // namespace vqx
