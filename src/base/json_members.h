// The one vocabulary for reading a member of an answer: each conversion rule is named and kept
// here once, and every reader (tokens, settings, documents, the error record) uses it. What an
// absent member, a null one or one of the wrong shape means is each reader's own (the service
// gives them different meanings per member), so every read says which of the four it found.
// None throws for a value of any type.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "base/secret_string.h"

namespace vqx {

// What a read found. A read writes its output only for kValue, unless it says otherwise.
enum class JsonMember {
  kAbsent,      // no such member (the pointer read is nullptr)
  kNull,        // the member is JSON null
  kValue,       // a value the rule reads
  kWrongShape,  // a value the rule does not read
};

inline bool isAbsentOrNull(JsonMember found) noexcept {
  return found == JsonMember::kAbsent || found == JsonMember::kNull;
}

// "A string read as text": only a JSON string is a value, and not one holding a NUL (its C text
// would end early, silently shorter than what was sent). `text` then points at the string's
// bytes inside the tree, terminated, valid while the tree is.
JsonMember readString(const Json::Value* value, const char*& text) noexcept;

// "A number or boolean read as text" (as asString converts): a string as it is, an integer its
// decimal digits, a real number as JsonCpp writes it, true and false as "true" and "false".
// Arrays, objects and a string holding a NUL are the wrong shape. `text` is cleared for
// anything but kValue.
JsonMember readScalarAsText(const Json::Value* value, std::string& text);
JsonMember readScalarAsText(const Json::Value* value, SecretString& text);

// "A number or boolean read as an integer" (as asInt and asInt64 convert): an integer in range
// as it is, a real number in range cut toward zero (12.9 gives 12), false 0 and true 1. A text,
// an array, an object and a number outside the range are the wrong shape.
JsonMember readInt32(const Json::Value* value, int32_t& out) noexcept;
JsonMember readInt64(const Json::Value* value, int64_t& out) noexcept;

// "A boolean or number read as a flag" (as asBool converts): a boolean as it is, a number true
// when it is not zero. A text, an array and an object are the wrong shape.
JsonMember readFlag(const Json::Value* value, bool& out) noexcept;

// "An object holding members": `object` points at it. Anything else but null is the wrong
// shape.
JsonMember readObject(const Json::Value* value, const Json::Value*& object) noexcept;

// "An array": `array` points at it. Anything else but null is the wrong shape.
JsonMember readArray(const Json::Value* value, const Json::Value*& array) noexcept;

}  // namespace vqx
