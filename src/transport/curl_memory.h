// libcurl's heap, wiped. libcurl's buffers hold whole requests and answers (the sign-in
// password, tokens, the document key, a proxy's Base64 credentials) and a freed block keeps
// its bytes, so libcurl is given a free and a realloc that wipe the whole block first.
#pragma once

#include <curl/curl.h>

namespace vqx {

// curl_global_init(CURL_GLOBAL_ALL) with the wiping memory functions. libcurl keeps the
// functions of its first initialisation in the process: when the host program (or another
// library) initialised libcurl first and has not cleaned it up, libcurl keeps its own and its
// buffers are not wiped.
CURLcode initCurlWithWipingMemory() noexcept;

// True when libcurl's frees in this process run through the wiping functions.
bool curlMemoryIsWiped() noexcept;

}  // namespace vqx
