// JSON text in and out for the document calls: the request texts and lists written straight
// into the body, and the lookups and conversions the answer readers use. Request texts are
// the caller's bytes (expected in UTF-8) and must reach the service unchanged.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "VantQixRestClient.h"
#include "base/json.h"
#include "base/secret_string.h"

namespace vqx::documents {

// The request bodies are written straight into one string with the two functions below, in
// the compact form the service has always received: no white space, members in ascending
// byte order of their names, quotation mark, backslash and control characters escaped, every
// other byte unchanged, one line feed at the end. The caller writes member names itself: they
// are fixed ASCII words that need no escaping.

// Appends `length` bytes of `text` as a JSON string, quotation marks included: quotation mark,
// backslash, \b \f \n \r \t by name, the other control characters as \u00xx, every other
// byte unchanged.
void appendJsonString(SecretString& out, const char* text, std::size_t length);

// Appends the non-null entries of `texts[0 .. count)` as an array of strings, in index order;
// null when the count is negative, every entry is a null pointer or `texts` itself is null (the
// callers refuse a positive count without an array before they get here).
void appendTextList(SecretString& out, const char* const* texts, int32_t count);

// Non-JSON is empty: parses a 200 answer into `root`. A body that is not JSON reads as null,
// an empty document (what the parser read before it stopped is wiped first, as it may hold a
// key). False when the body nests deeper than the parser goes, or is an object or array cut
// short or malformed before it closes: the answer has the wrong shape (half an answer must
// not count as one).
bool parseNonJsonAsEmpty(std::string_view body, Json::Value& root);

// Member `name` of an object, or nullptr when it is absent or `value` is null. Anything else
// is not a container of members: *wrongShape is set and nullptr returned.
const Json::Value* findMemberOrWrongShape(const Json::Value& value, const char* name,
                                          bool* wrongShape);

// Conversions of the JSON library, without its exceptions: false when the library refuses the
// value (a string, array or object as a flag; a string, array, object or a number outside the
// int32 range as an integer; an array or object, or a string holding a NUL, as text). A
// missing value (nullptr) reads as
// false, 0 or the empty text.
bool readFlag(const Json::Value* value, VqxFlag* out);
bool readInt32(const Json::Value* value, int32_t* out);
bool readText(const Json::Value* value, std::string* out);
bool readText(const Json::Value* value, SecretString* out);

}  // namespace vqx::documents
