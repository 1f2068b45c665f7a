// Case-insensitive compares of protocol words (schemes, header and scheme names, methods). They
// fold ASCII letters only: std::tolower follows the host program's locale, and in a Turkish one
// "I" is not the capital of "i".
#pragma once

#include <cstddef>
#include <string_view>

namespace vqx::platform {

constexpr char asciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char asciiUpper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

constexpr bool startsWithIgnoringAsciiCase(std::string_view text,
                                           std::string_view prefix) noexcept {
  return text.size() >= prefix.size() &&
         equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// Position of the first match of `needle` in `text`, or npos.
constexpr std::size_t findIgnoringAsciiCase(std::string_view text,
                                            std::string_view needle) noexcept {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
    if (equalsIgnoringAsciiCase(text.substr(at, needle.size()), needle)) return at;
  }
  return std::string_view::npos;
}

constexpr bool containsIgnoringAsciiCase(std::string_view text, std::string_view needle) noexcept {
  return findIgnoringAsciiCase(text, needle) != std::string_view::npos;
}

}  // namespace vqx::platform
