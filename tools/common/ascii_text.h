// ASCII letters and their case for the tools' protocol words (header names, methods, schemes,
// mail addresses): std::tolower, std::toupper and std::isalpha follow the program's locale,
// these never do.
#pragma once

#include <string>

namespace vqxcli {

inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool isAsciiLetter(char c) {
  return asciiLower(c) >= 'a' && asciiLower(c) <= 'z';
}

inline std::string asciiLowered(std::string text) {
  for (char& c : text) c = asciiLower(c);
  return text;
}

inline std::string asciiUppered(std::string text) {
  for (char& c : text) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return text;
}

}  // namespace vqxcli
