// The counters behind the heap meter: held bytes and their high-water mark, counted only while
// a test has switched the meter on.
#include "base/allocation_meter.h"

namespace vqx {
namespace {

std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};

}  // namespace

std::atomic<bool> AllocationMeter::counting_{false};

void AllocationMeter::noteAllocatedSlow(std::size_t bytes) noexcept {
  const std::size_t now = g_held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void AllocationMeter::noteReleasedSlow(std::size_t bytes) noexcept {
  std::size_t held = g_held.load(std::memory_order_relaxed);
  while (!g_held.compare_exchange_weak(held, held > bytes ? held - bytes : 0,
                                       std::memory_order_relaxed)) {
  }
}

void AllocationMeter::setCounting(bool on) noexcept {
  counting_.store(on, std::memory_order_relaxed);
}

void AllocationMeter::resetPeak() noexcept {
  g_peak.store(g_held.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

std::size_t AllocationMeter::heldBytes() noexcept {
  return g_held.load(std::memory_order_relaxed);
}

std::size_t AllocationMeter::peakBytes() noexcept {
  return g_peak.load(std::memory_order_relaxed);
}

}  // namespace vqx
