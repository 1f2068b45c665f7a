// JSON that holds secrets: writing a request body into a secret string, and wiping the string
// payloads of a parsed document before it is released. Nothing here logs or copies a value
// anywhere else.
#pragma once

#include <json/json.h>

#include <string>

#include "base/secret_string.h"

namespace vqx::auth {

// Writes `value` in the compact form of Json::FastWriter (members in name order, no blanks,
// a line feed at the end) into `out`, replacing its content.
void writeCompactJson(const Json::Value& value, SecretString& out);

// Overwrites with zeros the bytes of every string value in `value` (keys are left alone: they
// are the service's member names, never secrets). Call before the document is released.
void wipeJsonStrings(Json::Value& value) noexcept;

// Parses `length` bytes of `text` as JSON whatever they hold; the parser's verdict is not
// used (a text that is not JSON leaves a null root). False only when the parser gave up by
// throwing (nesting deeper than it allows): the answer has the wrong shape.
bool parseIgnoringVerdict(const char* text, std::size_t length, Json::Value& root);

// Owns a parsed document and wipes its strings when it goes away, on every path.
class SecretJson {
 public:
  SecretJson() = default;
  SecretJson(const SecretJson&) = delete;
  SecretJson& operator=(const SecretJson&) = delete;
  ~SecretJson() { wipeJsonStrings(root_); }
  Json::Value& root() noexcept { return root_; }

 private:
  Json::Value root_;
};

}  // namespace vqx::auth
