// libcurl's verbose trace at debug level 7, with credentials and tokens masked and no body
// ever written.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vqx {

// Installs the masking trace on `handle` (CURLOPT_VERBOSE and CURLOPT_DEBUGFUNCTION).
void enableMaskedTrace(CURL* handle);

// The text a trace line becomes: header values of Authorization and Proxy-Authorization and
// whatever follows "refresh_token=" up to a blank are replaced by a mask.
std::string maskTraceText(const std::string& text);

}  // namespace vqx
