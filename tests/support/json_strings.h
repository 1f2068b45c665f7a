// Between the suites' std::string and JsonCpp's Json::String, which is a string over a wiping
// allocator in the library's JsonCpp build: the two types do not convert by themselves.
#pragma once

#include <json/json.h>

#include <string>
#include <string_view>

namespace vqxtest {

inline Json::String jsonString(std::string_view text) {
  return Json::String(text.data(), text.size());
}

inline std::string plainString(const Json::String& text) {
  return std::string(text.data(), text.size());
}

}  // namespace vqxtest
