// The one way the library reads JSON: the parse every reader of a text goes through (it never
// throws JsonCpp's exceptions, the depth limit's included), member lookup that never throws
// either, and the value that holds secrets and wipes them. Each subsystem keeps its own rule
// of what a half-read or misshapen text means; the mechanism is here. Also the compact writer
// of a value that holds secrets (the sign-in body).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string_view>

// The library's JsonCpp wipes every string it releases (cmake/jsoncpp.cmake). Headers of another
// build would compile and link against it without complaint, and leave secrets behind.
static_assert(JSONCPP_USING_SECURE_MEMORY == 1, "JsonCpp's headers lack the secure-memory option");

#include "base/secret_string.h"

namespace vqx {

// How far a parse got. The tree holds what was read in every case.
enum class JsonParse {
  kWhole,     // the text is one JSON value (bytes after it are not looked at)
  kCutShort,  // no JSON document: the first non-blank byte opens no object or array, and the
              // parser stopped at a syntax error; the tree holds what came before it
  kBroken,    // an object or array that ends early or holds a syntax error (a number the parser
              // refuses included) before it closes: a document cut short or malformed
  kTooDeep,   // arrays or objects nested beyond the parser's limit of 1000 levels
};

// Parses `text` into `root` (replacing it) with JsonCpp's reader, in place, after a leading
// UTF-8 byte order mark if there is one. Throws nothing of JsonCpp's own; std::bad_alloc goes
// through like everywhere else.
JsonParse parseJson(std::string_view text, Json::Value& root);

// Member `name` of `value` when `value` is an object that holds it; nullptr otherwise (absent,
// or `value` not an object: JsonCpp's own find would throw for most of those).
const Json::Value* findMember(const Json::Value& value, const char* name) noexcept;

// A number as JsonCpp's asInt / asInt64 convert it without throwing: an integer in range as
// it is, a real number in range cut toward zero (1.5 gives 1). False, with `out` unchanged,
// for a number out of range and for anything that is not a number (booleans included).
bool numberAsInt(const Json::Value& value, int32_t& out) noexcept;
bool numberAsInt64(const Json::Value& value, int64_t& out) noexcept;

// True when `value` is a string that holds a NUL byte: a C text made of it would end there,
// silently shorter than what was sent.
bool isStringWithNul(const Json::Value& value) noexcept;

// Overwrites with zeros the bytes of every string value in `value` (keys are left alone: they
// are the service's member names, never secrets). Call before the document is released.
void wipeJsonStrings(Json::Value& value) noexcept;

// A parsed document that may hold secrets (tokens, a document key): its strings are wiped
// when it goes away, on every path.
class SecretJson {
 public:
  SecretJson() = default;
  SecretJson(const SecretJson&) = delete;
  SecretJson& operator=(const SecretJson&) = delete;
  ~SecretJson() { wipeJsonStrings(root_); }
  Json::Value& root() noexcept { return root_; }
  const Json::Value& root() const noexcept { return root_; }

 private:
  Json::Value root_;
};

// Writes `value` in the compact form of Json::FastWriter (members in name order, no blanks,
// bytes of 0x80 and above as \u escapes, a line feed at the end) into `out`, replacing its
// content.
void writeCompactJson(const Json::Value& value, SecretString& out);

}  // namespace vqx
