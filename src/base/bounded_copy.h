// The bounded text copy into the caller's fixed-width fields.
#pragma once

#include <cstddef>

namespace vqx {

// Copies at most size - 1 characters and a terminator. VQX_E_NULL_TEXT for a null pointer,
// VQX_E_TOO_LONG when the text was cut, else VQX_OK. size must be at least 1.
int boundedCopy(char* destination, std::size_t size, const char* source) noexcept;

}  // namespace vqx
