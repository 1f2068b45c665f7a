// libcurl's heap, wiped. libcurl's buffers hold whole requests and answers (the sign-in
// password, tokens, the document key, a proxy's Base64 credentials) and a freed block keeps
// its bytes, so libcurl is given a free and a realloc that wipe the whole block first.
#pragma once

#include <curl/curl.h>

#include <cstddef>

namespace vqx {

// curl_global_init(CURL_GLOBAL_ALL) with the wiping memory functions. libcurl counts its
// initialisations and keeps the functions of the one that found it uninitialised: when the host
// program (or another library) initialised libcurl first and has not cleaned it up, libcurl
// keeps the C runtime's own and its buffers are not wiped (curlMemoryIsWiped tells).
CURLcode initCurlWithWipingMemory() noexcept;

// One counted initialisation of libcurl, with the wiping functions, for as long as it lives:
// held by everything of the library that makes libcurl allocate, so that libcurl is never set up
// with the plain functions by curl_easy_init, whatever the order of the library's calls (one
// before initZULRestClient, one after deinitZULRestClient or after a stray curl_global_cleanup
// initialises libcurl for itself and cleans it up again).
class CurlGlobalHold {
 public:
  CurlGlobalHold() noexcept : held_(initCurlWithWipingMemory() == CURLE_OK) {}
  ~CurlGlobalHold() {
    if (held_) curl_global_cleanup();
  }
  CurlGlobalHold(const CurlGlobalHold&) = delete;
  CurlGlobalHold& operator=(const CurlGlobalHold&) = delete;

  // false: libcurl could not be initialised, and must not be used.
  bool held() const noexcept { return held_; }

 private:
  bool held_;
};

// True when libcurl's frees in this process run through the wiping functions.
bool curlMemoryIsWiped() noexcept;

// A text libcurl allocated for the library (curl_easy_escape of a password or a token), wiped
// and handed back with curl_free when it goes, on every way out. Null when libcurl gave none.
class CurlText {
 public:
  explicit CurlText(char* text) noexcept;
  ~CurlText();
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;

  const char* get() const noexcept { return text_; }
  std::size_t size() const noexcept { return size_; }

 private:
  char* text_;
  std::size_t size_;
};

}  // namespace vqx
