// RestHandler: one request over one libcurl easy handle, created and destroyed by the export
// that makes the request. No connection, handle or header list outlives it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "VantQixRestClient.h"
#include "base/secret_string.h"
#include "transport/curl_memory.h"
#include "transport/debug_trace.h"
#include "transport/header_map.h"
#include "transport/proxy_auth.h"
#include "transport/rest_response.h"
#include "transport/system_proxy.h"
#include "transport/tls_context.h"

namespace vqx {

// The host unchanged when it starts with "http://" or "https://" (any case), else "https://" +
// host. Empty for a null or empty host. Wiping: a URL may carry a secret anywhere.
SecretString buildBaseUrl(const char* host);

// What one transfer is held to, handed in by whoever makes the request: the handler reads no
// configuration of its own.
struct TransferOptions {
  // The masked debug trace of the whole request.
  bool trace = false;
  // true: peer and host checked against caFile, TLS 1.2 or later. false: no checks.
  bool verifyTls = true;
  std::string caFile;
  // With verifyTls: the system's certificates are trusted besides caFile's, and a caFile that
  // does not exist is none.
  bool systemTrust = false;
  // The system's proxy for this request's URL, used when no proxy is in force from
  // setProxySettings.
  SystemProxy systemProxy;
  // Limit for the whole transfer; 0 means none.
  uint32_t timeoutSeconds = 0;
  // The longest answer body taken in. Past it (announced or counted) the transfer ends at
  // once with CURLE_FILESIZE_EXCEEDED.
  std::size_t maxAnswerBytes = VQX_MAX_ANSWER_BYTES;
};

class RestHandler {
 public:
  // Throws std::runtime_error when libcurl gives no easy handle.
  RestHandler(std::string_view baseUrl, TransferOptions options);
  ~RestHandler();
  RestHandler(const RestHandler&) = delete;
  RestHandler& operator=(const RestHandler&) = delete;

  void setHeaders(HeaderMap headers) { headers_ = std::move(headers); }
  const HeaderMap& headers() const noexcept { return headers_; }
  // The trace masks `text` wherever it shows (a token the URL carries).
  void maskInTrace(std::string_view text) { trace_.maskEverywhere(text); }

  // The body's bytes must stay in place until the call returns: libcurl reads them as it
  // sends.
  RestResponse httpGet(std::string_view resource);
  RestResponse httpPost(std::string_view resource, std::string_view body);
  RestResponse httpPut(std::string_view resource, std::string_view body);
  RestResponse httpDelete(std::string_view resource);

  CURL* handle() const noexcept { return handle_; }
  const SecretString& baseUrl() const noexcept { return baseUrl_; }

  static const char* userAgent() noexcept;

 private:
  struct UploadCursor {
    const char* data = nullptr;
    std::size_t size = 0;
    std::size_t offset = 0;
  };

  // What the body callback writes into, and the cap it holds the body to.
  struct BodySink {
    RestResponse* response = nullptr;
    CURL* handle = nullptr;
    std::size_t limit = 0;
    bool reserved = false;   // room for an announced length was taken
    bool overLimit = false;  // the callback ended the transfer at the cap
  };

  // Why the library itself ended an attempt from its progress callback (libcurl then says 42).
  enum class AttemptStop { kNone, kDeadline, kRefusalBodyCap };

  // What the header and progress callbacks see of one attempt.
  struct AttemptWatch {
    // The last status line of the attempt: the proxy's when it refused the tunnel.
    std::string statusLine;
    ConnectAnswerReader connect;
    // libcurl 7.88 does not look at its own time limit while a CONNECT answer keeps coming
    // (it reads such an answer a byte at a time), but calls the progress callback after each
    // byte: the library holds the limit there itself, a moment after libcurl's own.
    bool timed = false;
    std::chrono::steady_clock::time_point deadline;
    // Progress calls within the current CONNECT answer's body, one per byte read.
    std::size_t refusalBodyBytes = 0;
    AttemptStop stop = AttemptStop::kNone;
    // The last answer's head gave its body a length or chunks; without either (and with a
    // body at all) the body ends where the connection does.
    bool framed = false;
    bool closeDelimited() const;
  };

  RestResponse perform(std::string_view resource, const std::string_view* uploadBody);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* sink);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* watch);
  static int onProgress(void* watch, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static std::size_t onUploadRead(char* buffer, std::size_t size, std::size_t count, void* cursor);
  static int onUploadSeek(void* cursor, curl_off_t offset, int origin);

  // Before the easy handle and released after it (members go after the destructor's body).
  CurlGlobalHold curlGlobal_;
  SecretString baseUrl_;
  HeaderMap headers_;
  CURL* handle_ = nullptr;
  UploadCursor upload_;
  BodySink sink_;
  AttemptWatch watch_;
  TransferOptions options_;
  TlsBinding tls_;
  TraceMask trace_;
};

// Keeps `line`, stripped of surrounding white space, in `statusLine` when it is a status line
// ("HTTP/..."); leaves it alone for header lines and the blank line (exposed for tests).
void keepStatusLine(std::string_view line, std::string& statusLine);

}  // namespace vqx
