// The one way the library reads JSON: the parse every reader of a text goes through (it never
// throws JsonCpp's exceptions, the depth limit's included), the answer rule built on it, member
// lookup that never throws either, and the value that holds secrets and wipes them. How a
// member is read is in json_members.h; how a request body is written, in json_writer.h.
#pragma once

#include <json/json.h>

#include <string_view>

// The library's JsonCpp wipes every string it releases (cmake/jsoncpp.cmake). Headers of another
// build would compile and link against it without complaint, and leave secrets behind.
static_assert(JSONCPP_USING_SECURE_MEMORY == 1, "JsonCpp's headers lack the secure-memory option");

namespace vqx {

// How far a parse got. The tree holds what was read in every case.
enum class JsonParse {
  kWhole,      // the text is one JSON value (bytes after it are not looked at)
  kCutShort,   // no JSON document: the first byte after blanks, a byte order mark and comments
               // opens no object or array, and the parser stopped at a syntax error; the tree
               // holds what came before it
  kBroken,     // an object or array that ends early or holds a syntax error (a number the
               // parser refuses included) before it closes: a document cut short or malformed
  kDuplicate,  // an object names one member twice: two readers of the text could take
               // different values for it; the tree holds what came before the second name
  kTooDeep,    // arrays or objects nested beyond the parser's limit of 1000 levels
};

// Parses `text` into `root` (replacing it), in place, after a leading UTF-8 byte order mark if
// there is one. Comments (`/* */`, `//`) are read as blanks, as JsonCpp's reader has always read
// them. Throws nothing of JsonCpp's own; std::bad_alloc goes through like everywhere else.
JsonParse parseJson(std::string_view text, Json::Value& root);

// The answer rule of every reader of a success answer: a whole value, or no JSON at all (an
// empty or HTML body), which reads as null, a document without members (what the parser read
// before it stopped is wiped first). False for a document cut short or malformed, one naming a
// member twice and one nested too deep: half an answer, or an answer two readers would read
// differently, must not count as one.
bool parseAnswer(std::string_view text, Json::Value& root);

// Member `name` of `value` when `value` is an object that holds it; nullptr otherwise (absent,
// or `value` not an object: JsonCpp's own find would throw for most of those). The pointer
// form takes nullptr for "no object" and gives nullptr.
const Json::Value* findMember(const Json::Value& value, const char* name) noexcept;
const Json::Value* findMember(const Json::Value* value, const char* name) noexcept;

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

}  // namespace vqx
