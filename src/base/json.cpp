// The JSON parse every reader goes through, the answer rule, member lookup without exceptions
// and the wiping of a value's strings.
#include "base/json.h"

#include <atomic>
#include <cstring>

#include "platform/secure_wipe.h"

namespace vqx {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kBlanks = " \t\r\n";  // JsonCpp's white space

// JsonCpp's reader with the features its old Json::Reader had (comments read, no trailing
// commas, any value at the root, bytes after the root not looked at), and one it lacked:
// a member name twice in one object stops the parse.
const Json::CharReaderBuilder& readerBuilder() {
  static const Json::CharReaderBuilder builder = [] {
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    b["allowComments"] = true;
    b["allowTrailingCommas"] = false;
    b["strictRoot"] = false;
    b["allowDroppedNullPlaceholders"] = false;
    b["allowNumericKeys"] = false;
    b["allowSingleQuotes"] = false;
    b["stackLimit"] = 1000;
    b["failIfExtra"] = false;
    b["rejectDupKeys"] = true;
    b["allowSpecialFloats"] = false;
    b["skipBom"] = false;  // skipped here, so that the text parsed is the text looked at
    return b;
  }();
  return builder;
}

// A reader costs a third of a small answer's parse to make (the builder's settings are looked
// up each time), so one made reader waits here between parses. A reader serves one parse at a
// time: a parse takes the spare or makes its own, and puts it back when the place is empty.
// Each parse resets the reader's state; what stays in it between parses is the parser's stack
// of node pointers and its error texts (fixed texts and member names, never a value).
std::atomic<Json::CharReader*> spareReader{nullptr};

class ReaderLease {
 public:
  ReaderLease() : reader_(spareReader.exchange(nullptr, std::memory_order_acquire)) {
    if (reader_ == nullptr) reader_ = readerBuilder().newCharReader();
  }
  ~ReaderLease() {
    Json::CharReader* empty = nullptr;
    if (!spareReader.compare_exchange_strong(empty, reader_, std::memory_order_release)) {
      delete reader_;
    }
  }
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  Json::CharReader& operator*() const noexcept { return *reader_; }

 private:
  Json::CharReader* reader_;
};

// Where the value begins: after blanks and the comments JsonCpp reads as blanks. The end of
// the text when nothing else is there (an unclosed comment included). Each step moves forward,
// so the scan ends within the text's length.
std::size_t firstValueByte(std::string_view text) {
  std::size_t at = 0;
  for (;;) {
    at = text.find_first_not_of(kBlanks, at);
    if (at == std::string_view::npos || text.compare(at, 1, "/") != 0) break;
    if (text.compare(at, 2, "/*") == 0) {
      const std::size_t close = text.find("*/", at + 2);
      if (close == std::string_view::npos) return text.size();
      at = close + 2;
    } else if (text.compare(at, 2, "//") == 0) {
      const std::size_t lineEnd = text.find_first_of("\r\n", at + 2);
      if (lineEnd == std::string_view::npos) return text.size();
      at = lineEnd + 1;
    } else {
      break;  // a lone slash: no comment, no JSON
    }
  }
  return at == std::string_view::npos ? text.size() : at;
}

}  // namespace

JsonParse parseJson(std::string_view text, Json::Value& root) {
  root = Json::Value();
  // A UTF-8 byte order mark is no JSON: the reader would stop at it and read nothing.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  const ReaderLease reader;
  Json::String errors;
  try {
    // Reads in place: the text is not copied into the reader.
    if ((*reader).parse(text.data(), text.data() + text.size(), &root, &errors)) {
      return JsonParse::kWhole;
    }
  } catch (const Json::Exception&) {
    // JsonCpp's reader throws instead of failing when nesting passes its limit.
    return JsonParse::kTooDeep;
  }
  // The reader keeps only the error that stopped it, and only this one names a member.
  if (errors.find("\n  Duplicate key: '") != Json::String::npos) return JsonParse::kDuplicate;
  const std::size_t first = firstValueByte(text);
  const bool document = first < text.size() && (text[first] == '{' || text[first] == '[');
  return document ? JsonParse::kBroken : JsonParse::kCutShort;
}

bool parseAnswer(std::string_view text, Json::Value& root) {
  switch (parseJson(text, root)) {
    case JsonParse::kWhole:
      return true;
    case JsonParse::kCutShort:
      wipeJsonStrings(root);
      root = Json::Value();
      return true;
    case JsonParse::kBroken:
    case JsonParse::kDuplicate:
    case JsonParse::kTooDeep:
      break;
  }
  return false;
}

const Json::Value* findMember(const Json::Value& value, const char* name) noexcept {
  if (!value.isObject()) return nullptr;
  return value.find(name, name + std::strlen(name));
}

const Json::Value* findMember(const Json::Value* value, const char* name) noexcept {
  return value != nullptr ? findMember(*value, name) : nullptr;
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
        platform::secureWipe(const_cast<char*>(begin), static_cast<std::size_t>(end - begin));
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

}  // namespace vqx
