// The one way to hold a secret in memory: an allocator whose release wipes the block first,
// the string type on it, and a fixed-size buffer that wipes itself. Every buffer where a
// password, a token, a key or a request or answer body may pass is one of these, so that
// growth (which frees the old block) and the end of the value leave nothing readable behind.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/allocation_meter.h"
#include "platform/secure_wipe.h"

namespace vqx {

template <typename T>
class WipingAllocator {
 public:
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    T* block = std::allocator<T>().allocate(count);
    AllocationMeter::noteAllocated(count * sizeof(T));
    return block;
  }
  void deallocate(T* block, std::size_t count) noexcept {
    platform::secureWipe(block, count * sizeof(T));
    AllocationMeter::noteReleased(count * sizeof(T));
    std::allocator<T>().deallocate(block, count);
  }
};

template <typename T, typename U>
bool operator==(const WipingAllocator<T>&, const WipingAllocator<U>&) noexcept {
  return true;
}
template <typename T, typename U>
bool operator!=(const WipingAllocator<T>&, const WipingAllocator<U>&) noexcept {
  return false;
}

using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A string on the wiping allocator. A short text lives inside the object itself (the
// short-string buffer), where no release sees it: the destructor wipes that too.
class SecretString : public WipingString {
 public:
  using WipingString::WipingString;
  using WipingString::operator=;
  SecretString() noexcept = default;
  SecretString(std::string_view text) : WipingString(text.data(), text.size()) {}
  SecretString(const WipingString& text) : WipingString(text) {}
  SecretString(const SecretString&) = default;
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&&) noexcept = default;
  // A longer text's block is wiped by the allocator as it goes; wiping it here as well would
  // clear every byte twice.
  // (An empty string's capacity is what the object itself holds before it takes a block.)
  ~SecretString() {
    if (capacity() <= WipingString().capacity()) platform::secureWipe(data(), capacity());
  }
};

// Comparisons with a std::string (tests, and texts that hold nothing secret). Templates, so
// that a comparison with a literal keeps the standard library's own operator.
template <typename Text, typename = std::enable_if_t<std::is_same_v<Text, std::string>>>
bool operator==(const SecretString& a, const Text& b) noexcept {
  return std::string_view(a.data(), a.size()) == std::string_view(b);
}
template <typename Text, typename = std::enable_if_t<std::is_same_v<Text, std::string>>>
bool operator==(const Text& a, const SecretString& b) noexcept {
  return b == a;
}
template <typename Text, typename = std::enable_if_t<std::is_same_v<Text, std::string>>>
bool operator!=(const SecretString& a, const Text& b) noexcept {
  return !(a == b);
}
template <typename Text, typename = std::enable_if_t<std::is_same_v<Text, std::string>>>
bool operator!=(const Text& a, const SecretString& b) noexcept {
  return !(b == a);
}

// A fixed-size buffer for a secret of bounded length, where no heap is wanted (a token part
// decoded on the stack): zeroed when made, wiped when it goes. Not copyable, so that a secret
// is not multiplied by accident.
template <std::size_t N>
struct SecretBuffer {
  char data[N] = {};
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { platform::secureWipe(data, N); }
};

}  // namespace vqx
