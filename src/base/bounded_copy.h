// The bounded text copy into the caller's fixed-width fields.
#pragma once

#include <cstddef>
#include <string_view>

namespace vqx {

// Copies at most size - 1 characters and a terminator. VQX_E_NULL_TEXT for a null pointer,
// VQX_E_TOO_LONG when the text was cut, else VQX_OK. size must be at least 1.
int boundedCopy(char* destination, std::size_t size, const char* source) noexcept;
// The same for a text given with its length: it ends at its first NUL, if it holds one.
int boundedCopy(char* destination, std::size_t size, std::string_view source) noexcept;

}  // namespace vqx
