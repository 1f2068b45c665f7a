// The JSON parse every reader goes through, member lookup and number conversion without
// exceptions, the wiping of a value's strings and the compact writer into a SecretString.
#include "base/json.h"

#include <cstring>
#include <memory>
#include <sstream>

#include "platform/secure_wipe.h"

namespace vqx {
namespace {

Json::StreamWriterBuilder compactBuilder() {
  Json::StreamWriterBuilder builder;
  // With no indentation the builder writes FastWriter's compact form, without its final line
  // feed; bytes of 0x80 and above are escaped by both (emitUTF8 stays false).
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  return builder;
}

}  // namespace

JsonParse parseJson(std::string_view text, Json::Value& root) {
  root = Json::Value();
  // A UTF-8 byte order mark is no JSON: JsonCpp's reader would stop at it and read nothing.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  Json::Reader reader;
  try {
    // The (begin, end) overload reads in place: the text is not copied into the reader.
    if (reader.parse(text.data(), text.data() + text.size(), root, false)) return JsonParse::kWhole;
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    const bool document =
        first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
    return document ? JsonParse::kBroken : JsonParse::kCutShort;
  } catch (const Json::Exception&) {
    // JsonCpp's reader throws instead of failing when nesting passes its limit.
    return JsonParse::kTooDeep;
  }
}

const Json::Value* findMember(const Json::Value& value, const char* name) noexcept {
  if (!value.isObject()) return nullptr;
  return value.find(name, name + std::strlen(name));
}

bool numberAsInt(const Json::Value& value, int32_t& out) noexcept {
  if (value.isInt()) {
    out = value.asInt();
    return true;
  }
  if (value.type() != Json::realValue) return false;
  const double real = value.asDouble();
  // JsonCpp's own range for a real read as an int.
  if (!(real >= -2147483648.0 && real <= 2147483647.0)) return false;
  out = static_cast<int32_t>(real);
  return true;
}

bool numberAsInt64(const Json::Value& value, int64_t& out) noexcept {
  if (value.isInt64()) {
    out = value.asInt64();
    return true;
  }
  if (value.type() != Json::realValue) return false;
  const double real = value.asDouble();
  // 2^63 itself is out: JsonCpp lets it through to a cast whose result is undefined.
  if (!(real >= -9223372036854775808.0 && real < 9223372036854775808.0)) return false;
  out = static_cast<int64_t>(real);
  return true;
}

bool isStringWithNul(const Json::Value& value) noexcept {
  const char* begin = nullptr;
  const char* end = nullptr;
  return value.isString() && value.getString(&begin, &end) && begin != nullptr && end > begin &&
         std::memchr(begin, '\0', static_cast<std::size_t>(end - begin)) != nullptr;
}

void wipeJsonStrings(Json::Value& value) noexcept {
  switch (value.type()) {
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // The payload is the value's own heap block; writing through it is safe.
      if (value.getString(&begin, &end) && begin != nullptr && end > begin) {
        secureWipe(const_cast<char*>(begin), static_cast<std::size_t>(end - begin));
      }
      break;
    }
    case Json::arrayValue:
    case Json::objectValue:
      for (Json::Value& child : value) wipeJsonStrings(child);
      break;
    default:
      break;
  }
}

void writeCompactJson(const Json::Value& value, SecretString& out) {
  // The stream's own buffer is on the wiping allocator too, so its growth leaves no copy.
  std::basic_ostringstream<char, std::char_traits<char>, WipingAllocator<char>> stream;
  const std::unique_ptr<Json::StreamWriter> writer(compactBuilder().newStreamWriter());
  writer->write(value, &stream);
  stream.put('\n');
  out = stream.str();
}

}  // namespace vqx
