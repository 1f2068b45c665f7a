// The library's own heap use, as the tests read it: bytes held in the blocks of the wiping
// allocator (every body, secret and request text) and of libcurl, and the most held at once
// since the last reset. Off unless a test turns it on; off, a note costs one relaxed load.
#pragma once

#include <atomic>
#include <cstddef>

namespace vqx::meter {

extern std::atomic<bool> g_counting;

void noteAllocatedSlow(std::size_t bytes) noexcept;
void noteReleasedSlow(std::size_t bytes) noexcept;

inline void noteAllocated(std::size_t bytes) noexcept {
  if (g_counting.load(std::memory_order_relaxed)) noteAllocatedSlow(bytes);
}
inline void noteReleased(std::size_t bytes) noexcept {
  if (g_counting.load(std::memory_order_relaxed)) noteReleasedSlow(bytes);
}

// Turns counting on or off. Blocks taken while it was off and given back while it is on are
// not counted as given back (the figure never goes below zero).
void setCounting(bool on) noexcept;
// The peak becomes what is held now.
void resetPeak() noexcept;
std::size_t heldBytes() noexcept;
std::size_t peakBytes() noexcept;

}  // namespace vqx::meter
