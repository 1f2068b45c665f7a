// Wiping memory that held a secret, in a way the compiler may not drop as a dead store.
#ifndef VQX_PLATFORM_SECURE_WIPE_H
#define VQX_PLATFORM_SECURE_WIPE_H

#include <cstddef>
#include <string>

namespace vqx {

void secureWipe(void* data, std::size_t size) noexcept;

// Wipes the string's whole buffer (capacity, not just size) and empties it.
inline void secureWipe(std::string& text) noexcept {
  if (text.capacity() > 0) secureWipe(&text[0], text.capacity());
  text.clear();
}

// A string that wipes its buffer when it goes away. Growth would leave unwiped copies in
// freed memory, so reserve enough up front where the size is known.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { secureWipe(value_); }
  std::string& get() noexcept { return value_; }
  const std::string& get() const noexcept { return value_; }

 private:
  std::string value_;
};

}  // namespace vqx

#endif
