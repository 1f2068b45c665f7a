// The values vqx reports and the one layout it prints them in for scripts: two-space indent,
// `"name": value`, a nested object or array opening on its member's line, `{}` and `[]` when
// empty, members in the order they were added, one line feed at the end. JsonCpp's writers
// cannot print this layout (and sort the members), hence a writer of the tool's own.
//
// Numbers are integers only: nothing vqx reports is fractional, and a double could turn into a
// text JSON has no form for (NaN, infinity) or one that depends on the locale. Strings are
// bytes; what is not valid UTF-8 is replaced when it is written (see jsonString).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vqxcli {

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kInteger, kString, kArray, kObject };
  struct Member;

  JsonValue() = default;
  JsonValue(bool value) : kind_(Kind::kBool), bool_(value) {}
  template <typename Integer, typename std::enable_if<std::is_integral<Integer>::value &&
                                                          !std::is_same<Integer, bool>::value,
                                                      int>::type = 0>
  JsonValue(Integer value) : kind_(Kind::kInteger), integer_(static_cast<int64_t>(value)) {
    static_assert(std::is_signed<Integer>::value || sizeof(Integer) < sizeof(int64_t),
                  "an unsigned 64-bit value may not fit");
  }
  JsonValue(double) = delete;
  JsonValue(std::string text) : kind_(Kind::kString), string_(std::move(text)) {}
  // A null pointer is JSON null: the library leaves optional texts null.
  JsonValue(const char* text);

  static JsonValue array() { return JsonValue(Kind::kArray); }
  static JsonValue object() { return JsonValue(Kind::kObject); }

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::kNull; }
  bool asBool() const { return bool_; }
  int64_t asInteger() const { return integer_; }
  const std::string& asString() const { return string_; }
  const std::vector<JsonValue>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // Adds a member (an existing one of that name is replaced in place); makes a null an object.
  JsonValue& set(const std::string& name, JsonValue value);
  // Adds an element; makes a null an array.
  JsonValue& append(JsonValue value);
  // The member of that name, or null when there is none.
  const JsonValue* find(const std::string& name) const;

 private:
  explicit JsonValue(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  int64_t integer_ = 0;
  std::string string_;
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
};

struct JsonValue::Member {
  std::string name;
  JsonValue value;
};

// `text` as a JSON string literal, quotes included. Quote and backslash are escaped, the
// control characters too (\b \f \n \r \t by their short forms, the others as \u00XX); valid
// UTF-8 passes unchanged. A JSON text must be UTF-8, so each maximal invalid sequence (the
// longest start of a well-formed sequence, else one byte) becomes U+FFFD, as Unicode
// recommends; the summary output prints the bytes as they are.
std::string jsonString(const std::string& text);

// The whole document in the layout above, ending in a line feed.
std::string jsonDocument(const JsonValue& value);

}  // namespace vqxcli
