// The bounded copy into a caller's fixed-width field: whole and terminated, or refused.
#include "base/bounded_copy.h"

#include <cstring>

#include "VantQixRestClient.h"

namespace vqx {

int boundedCopy(char* destination, std::size_t size, const char* source) noexcept {
  if (destination == nullptr || source == nullptr) return VQX_E_NULL_TEXT;
  if (destination == source) return VQX_OK;
  if (size == 0) return VQX_E_TOO_LONG;
  // strnlen reads no more of the source than the byte loop did (at most `size` bytes) and,
  // like memmove, works many bytes at a time on the long texts (tokens, keys).
  const std::size_t length = strnlen(source, size);
  const std::size_t copied = length < size ? length : size - 1;
  std::memmove(destination, source, copied);
  destination[copied] = '\0';
  return length < size ? VQX_OK : VQX_E_TOO_LONG;
}

int boundedCopy(char* destination, std::size_t size, std::string_view source) noexcept {
  if (destination == nullptr) return VQX_E_NULL_TEXT;
  if (size == 0) return VQX_E_TOO_LONG;
  // An empty view may have no data pointer, which memchr must not be given.
  const void* nul = source.empty() ? nullptr : std::memchr(source.data(), '\0', source.size());
  const std::size_t length =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - source.data())
                     : source.size();
  const std::size_t copied = length < size ? length : size - 1;
  if (copied > 0) std::memmove(destination, source.data(), copied);
  destination[copied] = '\0';
  return length < size ? VQX_OK : VQX_E_TOO_LONG;
}

}  // namespace vqx
