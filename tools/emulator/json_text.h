// JsonCpp at the emulator's edges, written against Json::String (which need not be
// std::string) so that the emulator builds with either kind of JsonCpp.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>

namespace vqxemu {

inline std::string jsonText(const Json::Value& value) {
  const Json::String text = value.asString();
  return std::string(text.data(), text.size());
}

inline Json::Value jsonValueOf(const std::string& text) {
  return Json::Value(text.data(), text.data() + text.size());
}

inline Json::String jsonKey(const std::string& text) {
  return Json::String(text.data(), text.size());
}

// A whole document; false with JsonCpp's reason in *error.
inline bool parseJsonText(const std::string& json, Json::Value& root, std::string* error) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::String problems;
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &problems)) {
    *error = "not JSON: " + std::string(problems.data(), problems.size());
    return false;
  }
  return true;
}

}  // namespace vqxemu
