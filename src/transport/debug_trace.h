// libcurl's verbose trace at debug level 7, with credentials and tokens masked and no body
// ever written.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace vqx {

// Installs the masking trace on `handle` (CURLOPT_VERBOSE and CURLOPT_DEBUGFUNCTION).
void enableMaskedTrace(CURL* handle);

// Writes one line of the library's own into the trace, as libcurl's informational lines look
// ("* " + text). For the caller to call at debug level 7 only.
void writeTraceNote(const char* text) noexcept;

// The text a trace line becomes: the value of every header whose name suggests a credential
// (holds "auth", "token", "key", "secret", "password", "signature" or "cookie" in any case;
// challenges named "...-Authenticate" excepted), in header blocks and in libcurl's HTTP/2 lines
// "h2h3 [name: value]", and of every query parameter with such a name, with the rest of its URL
// (up to a blank, quote or closing bracket), are replaced by a mask.
std::string maskTraceText(std::string_view text);

}  // namespace vqx
