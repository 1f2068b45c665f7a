// Checks shared by the fuzz targets. A failed check aborts, which libFuzzer reports as a crash
// with the input that caused it: a target asserts what a caller may rely on, not only that
// nothing crashed.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#define FUZZ_CHECK(condition)                                                                  \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

namespace vqxfuzz {

// A fixed-width text field of a caller's record ends within its width.
template <std::size_t Width>
bool terminated(const char (&field)[Width]) {
  return std::memchr(field, '\0', Width) != nullptr;
}

inline bool oneOf(int status, std::initializer_list<int> allowed) {
  for (int candidate : allowed) {
    if (status == candidate) return true;
  }
  return false;
}

// The input as a text the way a C caller or libcurl hands it over: up to the first NUL.
inline std::string asText(const unsigned char* data, std::size_t size) {
  const void* nul = std::memchr(data, '\0', size);
  const std::size_t length =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - data)
                     : size;
  return std::string(reinterpret_cast<const char*>(data), length);
}

template <typename Record>
bool allZero(const Record& record) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&record);
  for (std::size_t i = 0; i < sizeof record; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace vqxfuzz
