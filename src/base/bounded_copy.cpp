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

}  // namespace vqx
