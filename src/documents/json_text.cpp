// The request texts and the lookups and conversions of the document calls.
#include "documents/json_text.h"

#include <cstring>

namespace vqx::documents {

namespace {

// The bytes a JSON string cannot hold as they are: one lookup per byte of a long text.
struct EscapeTable {
  bool needed[256];
  constexpr EscapeTable() : needed() {
    for (int byte = 0; byte < 0x20; ++byte) needed[byte] = true;
    needed[static_cast<unsigned char>('"')] = true;
    needed[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscapeTable;

}  // namespace

void appendJsonString(SecretString& out, const char* text, std::size_t length) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out += '"';
  const char* const end = text + length;
  const char* unwritten = text;  // bytes before it are in `out`
  for (const char* at = text; at != end; ++at) {
    const unsigned char byte = static_cast<unsigned char>(*at);
    if (!kEscapeTable.needed[byte]) continue;
    out.append(unwritten, at);
    unwritten = at + 1;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0x0F];
        break;
    }
  }
  out.append(unwritten, end);
  out += '"';
}

void appendTextList(SecretString& out, const char* const* texts, int32_t count) {
  char separator = '[';  // becomes ',' once the first entry is written
  if (texts != nullptr) {
    for (int32_t index = 0; index < count; ++index) {
      if (texts[index] == nullptr) continue;
      out += separator;
      separator = ',';
      appendJsonString(out, texts[index], std::strlen(texts[index]));
    }
  }
  out += separator == '[' ? "null" : "]";
}

bool parseNonJsonAsEmpty(std::string_view body, Json::Value& root) {
  switch (parseJson(body, root)) {
    case JsonParse::kWhole:
      return true;
    case JsonParse::kCutShort:
      wipeJsonStrings(root);
      root = Json::Value();
      return true;
    case JsonParse::kBroken:
    case JsonParse::kTooDeep:
      break;
  }
  return false;
}

const Json::Value* findMemberOrWrongShape(const Json::Value& value, const char* name,
                                          bool* wrongShape) {
  if (value.isNull()) return nullptr;
  if (!value.isObject()) {
    *wrongShape = true;
    return nullptr;
  }
  return findMember(value, name);
}

bool readFlag(const Json::Value* value, VqxFlag* out) {
  if (value == nullptr) {
    *out = 0;
    return true;
  }
  if (!value->isConvertibleTo(Json::booleanValue)) return false;
  *out = value->asBool() ? 1 : 0;
  return true;
}

bool readInt32(const Json::Value* value, int32_t* out) {
  if (value == nullptr) {
    *out = 0;
    return true;
  }
  if (!value->isConvertibleTo(Json::intValue)) return false;
  *out = value->asInt();
  return true;
}

namespace {

template <typename Text>
bool readTextInto(const Json::Value* value, Text* out) {
  if (value == nullptr) {
    out->clear();
    return true;
  }
  // A NUL inside would end the C copy early: the wrong shape, not a shorter text.
  if (!value->isConvertibleTo(Json::stringValue) || isStringWithNul(*value)) return false;
  const char* begin = nullptr;
  const char* end = nullptr;
  // A string is copied straight from the parsed value, without asString's plain copy.
  if (value->isString() && value->getString(&begin, &end)) {
    out->assign(begin, end);
  } else if (value->isString()) {
    out->clear();
  } else {
    out->assign(value->asString());
  }
  return true;
}

}  // namespace

bool readText(const Json::Value* value, std::string* out) {
  return readTextInto(value, out);
}

bool readText(const Json::Value* value, SecretString* out) {
  return readTextInto(value, out);
}

}  // namespace vqx::documents
