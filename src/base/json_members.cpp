// The member vocabulary: each rule of reading a JSON value, without JsonCpp's exceptions.
#include "base/json_members.h"

#include "base/json.h"

namespace vqx {
namespace {

// What every rule does first: absent and null are told apart before the value is looked at.
bool absentOrNull(const Json::Value* value, JsonMember& found) noexcept {
  if (value == nullptr) {
    found = JsonMember::kAbsent;
    return true;
  }
  if (value->isNull()) {
    found = JsonMember::kNull;
    return true;
  }
  return false;
}

template <typename Text>
JsonMember scalarAsText(const Json::Value* value, Text& text) {
  text.clear();
  JsonMember found = JsonMember::kValue;
  if (absentOrNull(value, found)) return found;
  switch (value->type()) {
    case Json::stringValue: {
      if (isStringWithNul(*value)) return JsonMember::kWrongShape;
      const char* begin = nullptr;
      const char* end = nullptr;
      // Copied straight from the tree, without asString's plain copy of a possible secret.
      if (value->getString(&begin, &end) && begin != nullptr) text.assign(begin, end);
      return JsonMember::kValue;
    }
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue:
      text.assign(value->asString());
      return JsonMember::kValue;
    default:
      return JsonMember::kWrongShape;
  }
}

}  // namespace

JsonMember readString(const Json::Value* value, const char*& text) noexcept {
  JsonMember found = JsonMember::kValue;
  if (absentOrNull(value, found)) return found;
  if (!value->isString() || isStringWithNul(*value)) return JsonMember::kWrongShape;
  const char* begin = nullptr;
  const char* end = nullptr;
  static const char kEmpty[] = "";
  // JsonCpp keeps a terminator after every string's bytes.
  text = value->getString(&begin, &end) && begin != nullptr ? begin : kEmpty;
  return JsonMember::kValue;
}

JsonMember readScalarAsText(const Json::Value* value, std::string& text) {
  return scalarAsText(value, text);
}

JsonMember readScalarAsText(const Json::Value* value, SecretString& text) {
  return scalarAsText(value, text);
}

JsonMember readInt32(const Json::Value* value, int32_t& out) noexcept {
  JsonMember found = JsonMember::kValue;
  if (absentOrNull(value, found)) return found;
  if (value->isBool()) {
    out = value->asBool() ? 1 : 0;
    return JsonMember::kValue;
  }
  if (value->isInt()) {
    out = value->asInt();
    return JsonMember::kValue;
  }
  if (value->type() != Json::realValue) return JsonMember::kWrongShape;
  const double real = value->asDouble();
  // JsonCpp's own range for a real read as an int.
  if (!(real >= -2147483648.0 && real <= 2147483647.0)) return JsonMember::kWrongShape;
  out = static_cast<int32_t>(real);
  return JsonMember::kValue;
}

JsonMember readInt64(const Json::Value* value, int64_t& out) noexcept {
  JsonMember found = JsonMember::kValue;
  if (absentOrNull(value, found)) return found;
  if (value->isBool()) {
    out = value->asBool() ? 1 : 0;
    return JsonMember::kValue;
  }
  if (value->isInt64()) {
    out = value->asInt64();
    return JsonMember::kValue;
  }
  if (value->type() != Json::realValue) return JsonMember::kWrongShape;
  const double real = value->asDouble();
  // 2^63 itself is out: JsonCpp lets it through to a cast whose result is undefined.
  if (!(real >= -9223372036854775808.0 && real < 9223372036854775808.0)) {
    return JsonMember::kWrongShape;
  }
  out = static_cast<int64_t>(real);
  return JsonMember::kValue;
}

JsonMember readFlag(const Json::Value* value, bool& out) noexcept {
  JsonMember found = JsonMember::kValue;
  if (absentOrNull(value, found)) return found;
  if (!value->isBool() && !value->isNumeric()) return JsonMember::kWrongShape;
  out = value->asBool();
  return JsonMember::kValue;
}

JsonMember readObject(const Json::Value* value, const Json::Value*& object) noexcept {
  JsonMember found = JsonMember::kValue;
  if (absentOrNull(value, found)) return found;
  if (!value->isObject()) return JsonMember::kWrongShape;
  object = value;
  return JsonMember::kValue;
}

JsonMember readArray(const Json::Value* value, const Json::Value*& array) noexcept {
  JsonMember found = JsonMember::kValue;
  if (absentOrNull(value, found)) return found;
  if (!value->isArray()) return JsonMember::kWrongShape;
  array = value;
  return JsonMember::kValue;
}

}  // namespace vqx
