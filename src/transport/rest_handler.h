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
#include "base/deadline.h"
#include "base/secret_string.h"
#include "tls/tls_context.h"
#include "transport/curl_memory.h"
#include "transport/debug_trace.h"
#include "transport/header_map.h"
#include "transport/progress_hook.h"
#include "transport/proxy_auth.h"
#include "transport/proxy_settings.h"
#include "transport/rest_response.h"

namespace vqx {

// The host unchanged when it starts with "http://" or "https://" (any case), else "https://" +
// host. Empty for a null or empty host, and for one that holds "://" after another scheme.
// Wiping: a URL may carry a secret anywhere.
SecretString buildBaseUrl(const char* host);

// The URL starts with "http://" (any case): no TLS to the origin.
bool isPlainHttpUrl(std::string_view url) noexcept;

// One attempt's allowance for everything libcurl hands the header callback: status lines,
// headers, interim (1xx) answers, a proxy's CONNECT answers and trailers. libcurl's own cap
// of the same size does not count trailers, which it keeps every one of. Past it the attempt
// ends with CURLE_RECV_ERROR and kHeadCapText. The body caps are apart from it.
constexpr std::size_t kMaxHeadBytes = 300 * 1024;
extern const char* const kHeadCapText;

// An attempt, the repeat a proxy asks for included, is made only with this much of the
// deadline left; with less the call ends as it stands.
constexpr std::chrono::milliseconds kLeastAttemptTime(1000);

// What one transfer is held to, handed in by whoever makes the request: the handler reads no
// configuration and no proxy store of its own.
struct TransferOptions {
  // The masked debug trace of the whole request.
  bool trace = false;
  // The call's one deadline: each attempt gets what is left of it (default: no limit).
  Deadline deadline;
  // The request's own copy of the proxy in force (setProxySettings', else the system's for
  // this URL); none by default. Wiped once the transfer is over.
  ProxyCopy proxy;
  // What the request's TLS is bound to (trust, CA store, session cache of the proxy's route),
  // taken for this URL and proxy (configuredTransfer). Untaken, no TLS connection succeeds.
  TlsBinding tls;
  // The longest answer body taken in. Past it (announced or counted) the transfer ends at
  // once with CURLE_FILESIZE_EXCEEDED.
  std::size_t maxAnswerBytes = VQX_MAX_ANSWER_BYTES;
  // The caller's progress callback, called from the progress callback below (none: null).
  ProgressHook progress;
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

  // One of these per handler: the handle is not reset for another request. The body's bytes
  // must stay in place until the call returns: libcurl reads them as it sends.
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

  // Why the library itself ended an attempt: from its progress callback (libcurl then says
  // 42), or from its header callback at the head allowance (libcurl then says 23); kCaller:
  // the caller's progress callback asked to stop (42 it stays).
  enum class AttemptStop { kNone, kDeadline, kRefusalBodyCap, kHeadCap, kCaller };

  // What the header and progress callbacks see of one attempt.
  struct AttemptWatch {
    // The last status line of the attempt: the proxy's when it refused the tunnel.
    std::string statusLine;
    ConnectAnswerReader connect;
    // Every byte libcurl handed the header callback in this attempt: status lines, headers,
    // interim answers, CONNECT answers, trailers.
    std::size_t headBytes = 0;
    // The tunnel through the proxy is open: TLS contexts made from now on are the origin's.
    bool tunnelOpen = false;
    // libcurl 7.88 does not look at its own time limit while a CONNECT answer keeps coming
    // (it reads such an answer a byte at a time), but calls the progress callback after each
    // byte: the library holds the limit there itself, a moment after libcurl's own.
    bool timed = false;
    std::chrono::steady_clock::time_point deadline;
    // Progress calls within the current CONNECT answer's body, one per byte read.
    std::size_t refusalBodyBytes = 0;
    AttemptStop stop = AttemptStop::kNone;
    // The last answer's head names "chunked" among its transfer codings, as libcurl reads
    // them: its body ends with the last chunk.
    bool chunked = false;
    // The body so far, and the caller's progress callback fed from it.
    const BodySink* sink = nullptr;
    ProgressPacer progress;
    // The last answer's body ended where the connection did: neither chunks nor a length that
    // libcurl went by (`handle` is the transfer's, after it is over), and a status with a body.
    bool closeDelimited(CURL* handle) const;
  };

  RestResponse perform(std::string_view resource, const std::string_view* uploadBody);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* sink);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* watch);
  static int onProgress(void* watch, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  // The answer's announced body length, -1 when it has none (yet).
  static std::int64_t announcedLength(CURL* handle) noexcept;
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
  TraceMask trace_;
};

// Keeps `line`, stripped of surrounding white space, in `statusLine` when it is a status line
// ("HTTP/..."); leaves it alone for header lines and the blank line (exposed for tests).
void keepStatusLine(std::string_view line, std::string& statusLine);

}  // namespace vqx
