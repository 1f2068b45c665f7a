// The one writer of request bodies (sign-in, refresh, the document JSON, the capabilities
// request). It writes the compact form the service has always received: no white space,
// members in ascending byte order of their names, texts as the caller's bytes with only the
// quotation mark, the backslash and control characters escaped (every byte of 0x80 and above
// unchanged, valid UTF-8 or not: the service must get the password that was typed), one line
// feed after the root object. Everything goes straight into one SecretString: no tree, no copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/secret_string.h"

namespace vqx {

// Appends `length` bytes of `text` as a JSON string, quotation marks included: quotation mark,
// backslash, \b \f \n \r \t by name, the other control characters as \u00xx, every other byte
// unchanged.
void appendJsonString(SecretString& out, const char* text, std::size_t length);

// Appends the non-null entries of `texts[0 .. count)` as an array of strings, in index order;
// null when the count is negative, every entry is a null pointer or `texts` itself is null.
void appendTextList(SecretString& out, const char* const* texts, int32_t count);

// One object's members, written in the order they are given: the callers give them in
// ascending byte order of their names. Member names are the library's own ASCII words and are
// written without escaping.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(SecretString& out) noexcept : out_(out) {}
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  // Writes the name and its colon; the caller writes the value (an object of its own, a list).
  void name(const char* name);
  void text(const char* name, const char* text, std::size_t length) {
    this->name(name);
    appendJsonString(out_, text, length);
  }
  void text(const char* name, const char* text) { this->text(name, text, std::strlen(text)); }
  void boolean(const char* name, bool value) {
    this->name(name);
    out_ += value ? "true" : "false";
  }
  // Ends the object ("{}" when it has no member).
  void close();

 private:
  SecretString& out_;
  char separator_ = '{';  // becomes ',' once the first member is written
};

// Ends a request body after its root object.
inline void endJsonBody(SecretString& out) {
  out += '\n';
}

}  // namespace vqx
