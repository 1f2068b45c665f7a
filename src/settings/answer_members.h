// Reading the members of a settings or version answer: their rule of what a half-read answer
// means (keep what was read) and the two text conversions, each of which tells a member of the
// wrong shape apart instead of letting JsonCpp throw.
#pragma once

#include <json/json.h>

#include <string>
#include <string_view>

#include "base/json.h"

namespace vqx::settings {

// Parses `body`. A body that is not JSON gives a null root (what the parser built before it
// stopped). False when the root can hold no members (an array, a string, a number), nests
// deeper than the parser goes, or is an object or array cut short or malformed before it
// closes: such an answer has the wrong shape.
bool parseKeepingWhatWasRead(std::string_view body, Json::Value& root);

// Conversion of a member to text the way Json::Value::asString does it: absent or null is the
// empty text, numbers their digits, booleans "true"/"false". False for an array or object,
// and for a string holding a NUL (its C copy would end early).
bool memberAsText(const Json::Value& root, const char* name, std::string& text);

// A member that must be a string when present; absent is the empty text. `text` points into
// `root` (or at a static empty text). False for anything present that is not a string, null
// included, and for a string holding a NUL.
bool memberAsRawText(const Json::Value& root, const char* name, const char*& text);

}  // namespace vqx::settings
