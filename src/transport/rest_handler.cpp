// One request over one easy handle: URL, headers, proxy, limits, the attempt and the one
// repeat that a proxy's demand for Negotiate may earn.
#include "transport/rest_handler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/ascii_case.h"
#include "transport/debug_trace.h"
#include "transport/proxy_auth.h"

namespace vqx {
namespace {

constexpr const char* kUserAgent = "QIX-CLIENT-AGENT/1.0";
constexpr int kMaxAttempts = 2;  // the first one and at most one repeat
// A CONNECT answer's body is never used, but libcurl reads it through, a byte per call, for
// a handshake. A proxy's page is a few KiB; past this the exchange ends.
constexpr std::size_t kMaxRefusalBodyBytes = 64 * 1024;
// The library's own deadline comes this long after libcurl's, so that wherever libcurl does
// look at its limit its own code (28) is what ends the attempt.
constexpr std::chrono::milliseconds kDeadlineGrace(500);

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view strip(std::string_view text) {
  std::size_t first = 0;
  std::size_t end = text.size();
  while (first < end && isWhiteSpace(text[first])) ++first;
  while (end > first && isWhiteSpace(text[end - 1])) --end;
  return text.substr(first, end - first);
}

// A "Transfer-Encoding" line naming "chunked" as one of its comma-separated codings, which is
// how libcurl 7.88 decides to read chunks (the coding's place in the list does not matter to
// it).
bool namesChunkedCoding(std::string_view line) {
  constexpr std::string_view kName = "Transfer-Encoding:";
  if (!platform::startsWithIgnoringAsciiCase(line, kName)) return false;
  std::string_view rest = line.substr(kName.size());
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view coding = strip(rest.substr(0, comma));
    if (platform::equalsIgnoringAsciiCase(coding, "chunked")) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

bool namesHeader(const HeaderMap& headers, const char* name) {
  for (const auto& entry : headers) {
    if (platform::equalsIgnoringAsciiCase(entry.first, name)) return true;
  }
  return false;
}

// The custom header list for one transfer, built straight from the header set: every line in
// one wiping block, sized first, and the list's nodes in one array pointing into it. libcurl
// only reads the list, so no line is copied again, and the lines (the caller's authorization
// text among them) are wiped once, when the transfer is over.
class HeaderList {
 public:
  explicit HeaderList(const HeaderMap& headers) {
    // A body that libcurl would announce with "Expect: 100-continue" (every PUT, a POST over
    // 1 MiB) waits a round trip for the server's go-ahead, or a whole second from a server
    // that never gives it. A header named Expect, even an empty one, stops that; an empty
    // one is not sent. A caller's own Expect header stands as given.
    constexpr std::string_view kNoExpect = "Expect:";
    const bool noExpect = !namesHeader(headers, "Expect");
    std::size_t bytes = noExpect ? kNoExpect.size() + 1 : 0;
    for (const auto& [name, value] : headers) bytes += name.size() + 2 + value.size() + 1;
    // Reserved whole, the block never moves while the lines go in: the nodes' pointers stay.
    text_.reserve(bytes);
    nodes_.resize(headers.size() + (noExpect ? 1 : 0));
    std::size_t node = 0;
    const auto addLine = [&](std::string_view name, std::string_view separator,
                             std::string_view value) {
      const std::size_t start = text_.size();
      text_.append(name).append(separator).append(value).push_back('\0');
      nodes_[node].data = text_.data() + start;
      nodes_[node].next = node + 1 < nodes_.size() ? &nodes_[node + 1] : nullptr;
      ++node;
    };
    for (const auto& [name, value] : headers) addLine(name, ": ", value);
    if (noExpect) addLine(kNoExpect, {}, {});
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  curl_slist* get() noexcept { return nodes_.empty() ? nullptr : nodes_.data(); }

 private:
  SecretString text_;
  std::vector<curl_slist> nodes_;
};

}  // namespace

bool isPlainHttpUrl(std::string_view url) noexcept {
  return platform::startsWithIgnoringAsciiCase(url, "http://");
}

const char* const kHeadCapText = "Answer head past the library's 300 KiB allowance";

SecretString buildBaseUrl(const char* host) {
  if (host == nullptr || host[0] == '\0') return SecretString();
  // Only a scheme makes a URL: a host name that merely starts with "http" ("httpsvc...") would
  // otherwise go out as libcurl's guess, plain HTTP, sign-in passwords and all.
  const std::string_view text(host);
  if (platform::startsWithIgnoringAsciiCase(text, "https://") ||
      platform::startsWithIgnoringAsciiCase(text, "http://")) {
    return SecretString(text);
  }
  // "ftp://h" would become "https://ftp://h", whose host "ftp" libcurl would look up: a host
  // that names another scheme can never be the service.
  if (text.find("://") != std::string_view::npos) return SecretString();
  SecretString url("https://");
  url.append(text.data(), text.size());
  return url;
}

void keepStatusLine(std::string_view line, std::string& statusLine) {
  // libcurl hands every line of every answer, the proxy's CONNECT answers included; only the
  // status lines matter here.
  if (line.substr(0, 5) == "HTTP/") statusLine.assign(strip(line));
}

RestHandler::RestHandler(std::string_view baseUrl, TransferOptions options)
    : baseUrl_(baseUrl), options_(std::move(options)) {
  // Without the hold curl_easy_init would set libcurl up with the plain memory functions.
  if (curlGlobal_.held()) handle_ = curl_easy_init();
  if (handle_ == nullptr) throw std::runtime_error("Failed to initialized curl in Rest handler");
  // The trace must be on before anything else is set, so that it covers the whole request.
  if (options_.trace) enableMaskedTrace(handle_, trace_);
}

RestHandler::~RestHandler() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
  // Only now: libcurl's contexts held the leased store until the handle went.
  options_.tls.release();
}

const char* RestHandler::userAgent() noexcept {
  return kUserAgent;
}

RestResponse RestHandler::httpGet(std::string_view resource) {
  return perform(resource, nullptr);
}

RestResponse RestHandler::httpPost(std::string_view resource, std::string_view body) {
  // libcurl does not copy the body; `body` outlives the transfer.
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  return perform(resource, nullptr);
}

RestResponse RestHandler::httpPut(std::string_view resource, std::string_view body) {
  // CURLOPT_UPLOAD alone makes an HTTP transfer a PUT (CURLOPT_PUT is its deprecated alias).
  curl_easy_setopt(handle_, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(handle_, CURLOPT_READFUNCTION, &RestHandler::onUploadRead);
  curl_easy_setopt(handle_, CURLOPT_READDATA, &upload_);
  // libcurl rewinds the upload when it must send the request again within one attempt (an
  // authentication handshake); without a seek function that ends the transfer with code 65.
  curl_easy_setopt(handle_, CURLOPT_SEEKFUNCTION, &RestHandler::onUploadSeek);
  curl_easy_setopt(handle_, CURLOPT_SEEKDATA, &upload_);
  curl_easy_setopt(handle_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  return perform(resource, &body);
}

RestResponse RestHandler::httpDelete(std::string_view resource) {
  curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, "DELETE");
  return perform(resource, nullptr);
}

RestResponse RestHandler::perform(std::string_view resource, const std::string_view* uploadBody) {
  RestResponse response;
  // The URL may carry a token (the refresh request's query).
  SecretString url(baseUrl_);
  url.append(resource);
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  // Only the web's own schemes: a host or URL from outside must not reach file:, ftp: etc.
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
  // A URL without a scheme (a generic call's) goes out over TLS, not as libcurl's guess.
  curl_easy_setopt(handle_, CURLOPT_DEFAULT_PROTOCOL, "https");
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &RestHandler::onBody);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink_);
  // An announced length past the cap ends the transfer before any of the body is read; a body
  // without one is counted in onBody.
  curl_easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(options_.maxAnswerBytes));
  curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &RestHandler::onHeader);
  curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &watch_);
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &RestHandler::onProgress);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, &watch_);
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
  // HTTP/1.1 only: libcurl cannot tell an HTTP/2 stream reset (RST_STREAM with NO_ERROR) from
  // a complete answer, and with a fresh connection per call HTTP/2 would save nothing.
  curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

  const ProxyCopy& proxy = options_.proxy;
  const bool proxied = proxy.inForce();
  proxy.apply(handle_);
  // An https origin through an HTTP proxy is reached through a tunnel that CONNECT opens.
  const bool tunnel = proxied && !isPlainHttpUrl(baseUrl_) &&
                      !platform::startsWithIgnoringAsciiCase(proxy.settings().host, "socks");
  const ProxyRoute route = proxy.route();
  TlsBinding& tls = options_.tls;
  if (tls.systemTrustTimedOut()) {
    // The system's stores were not read in time: without them the request would go out with
    // less trust than it asked for.
    response.code = CURLE_OPERATION_TIMEDOUT;
    response.body = kSystemTrustTimeoutText;
    options_.proxy.wipe();
    return response;
  }
  tls.bind(handle_);
  // Only an https origin's own answer ends with its close_notify; an https proxy's hop has a
  // TLS connection of its own, made before the tunnel opens, whose alerts do not count. (A
  // plain binding sees no close_notify at all.)
  const bool watchCloseNotify = !isPlainHttpUrl(baseUrl_) && tls.seesCloseNotify();
  tls.countCloseNotifyOnlyAfter(tunnel && route.tlsToProxy() ? &watch_.tunnelOpen : nullptr);

  HeaderList headerList(headers_);
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(handle_, CURLOPT_USERAGENT, kUserAgent);
  const Deadline deadline = options_.deadline;
  if (deadline.bounded()) curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  const auto timeLeft = [&deadline] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline.left());
  };

  bool repeated = false;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (deadline.bounded()) {
      const std::chrono::milliseconds left = timeLeft();
      // Whatever came before (the CA file, the attempt a proxy refused) used up the call.
      if (left < kLeastAttemptTime) {
        response = RestResponse();
        response.code = CURLE_OPERATION_TIMEDOUT;
        response.body = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
        break;
      }
      curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (uploadBody != nullptr) upload_ = UploadCursor{uploadBody->data(), uploadBody->size(), 0};
    watch_ = AttemptWatch{};
    watch_.connect = ConnectAnswerReader(tunnel);
    watch_.sink = &sink_;
    watch_.progress = ProgressPacer(options_.progress);
    if (deadline.bounded()) {
      watch_.timed = true;
      watch_.deadline = deadline.at() + kDeadlineGrace;
    }
    sink_ = BodySink{&response, handle_, options_.maxAnswerBytes};
    tls.startAttempt();
    CURLcode result = curl_easy_perform(handle_);
    // libcurl reports a body the callback refused as a write error: the cap is what ended it.
    if (result == CURLE_WRITE_ERROR && sink_.overLimit) result = CURLE_FILESIZE_EXCEEDED;
    const bool headCap = watch_.stop == AttemptStop::kHeadCap;
    if (headCap) result = CURLE_RECV_ERROR;
    // libcurl 7.88 refuses a header line holding NUL with 43, before the header callback sees
    // it: within a proxy's 407 that is still the refusal, with what came before the line.
    if (result == CURLE_BAD_FUNCTION_ARGUMENT && tunnel) watch_.connect.endRefusalHeadEarly();
    if (proxied) response.proxy = watch_.connect.answer(watch_.statusLine);
    // The library's own stop is never libcurl's 42 (the caller's is): after a 407 it is the proxy's
    // refusal (reported or repeated below), else the attempt ran out of time.
    if (result == CURLE_ABORTED_BY_CALLBACK && watch_.stop != AttemptStop::kNone &&
        watch_.stop != AttemptStop::kCaller && response.proxy.connectStatus != kProxyAuthRequired) {
      result = CURLE_OPERATION_TIMEDOUT;
    }
    // A body that ends with the connection is whole only if the TLS peer said it was done.
    if (result == CURLE_OK && watchCloseNotify && watch_.closeDelimited(handle_) &&
        !tls.closeNotifyReceived()) {
      result = CURLE_RECV_ERROR;
    }
    // The caller's last look at the whole body, which it may still refuse.
    if (result == CURLE_OK &&
        !watch_.progress.finish(static_cast<std::int64_t>(response.body.size()),
                                announcedLength(handle_))) {
      watch_.stop = AttemptStop::kCaller;
      result = CURLE_ABORTED_BY_CALLBACK;
    }
    if (result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
      response.code = static_cast<int>(status);
      response.completed = true;
      break;
    }
    response.code = static_cast<int>(result);
    response.body = headCap ? kHeadCapText : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT || watch_.stop == AttemptStop::kCaller || !proxied) {
      break;
    }
    // A repeat with too little time left could only run out of it: the refusal stands.
    const bool noMoreAttempts = repeated || (deadline.bounded() && timeLeft() < kLeastAttemptTime);
    if (decideProxyAuthRepeat(proxy.activeFlags(), noMoreAttempts, response) ==
        ProxyAuthDecision::kEnd) {
      break;
    }
    repeated = true;
  }

  tls.detachShare(handle_);
  // No curl_easy_reset: the handle makes this one request and goes, and curl_easy_cleanup frees
  // (through the wiping free) everything a reset would.
  options_.proxy.wipe();
  return response;
}

std::size_t RestHandler::onBody(char* data, std::size_t size, std::size_t count, void* target) {
  const std::size_t bytes = size * count;
  auto* sink = static_cast<BodySink*>(target);
  auto& body = sink->response->body;
  if (bytes > sink->limit - body.size()) {
    sink->overLimit = true;
    return 0;  // a short count makes libcurl end the transfer at once
  }
  try {
    if (!sink->reserved) {
      // One block for an announced length (never more than the cap): no growth, no copies.
      sink->reserved = true;
      curl_off_t announced = -1;
      if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
              CURLE_OK &&
          announced > 0) {
        body.reserve(std::min(static_cast<std::size_t>(announced), sink->limit));
      }
    }
    if (body.size() + bytes > body.capacity()) {
      // Doubling, as the string would grow, but straight to the cap once past half of it: the
      // body never holds more than the cap, nor more than one and a half caps while it moves.
      // A fresh string takes the size asked for (reserve on a full one would double it).
      std::size_t next = std::max(2 * body.capacity(), body.size() + bytes);
      if (next > sink->limit / 2) next = sink->limit;
      std::remove_reference_t<decltype(body)> grown;
      grown.reserve(next);
      grown.append(body);
      body.swap(grown);
    }
    body.append(data, bytes);
  } catch (...) {
    return 0;  // out of memory: the same
  }
  return bytes;
}

std::size_t RestHandler::onHeader(char* data, std::size_t size, std::size_t count, void* target) {
  const std::size_t bytes = size * count;
  auto* watch = static_cast<AttemptWatch*>(target);
  // Counted before anything is kept: a peer's head, interim answers or trailers without end
  // stop here, whatever libcurl keeps or counts of them.
  if (bytes > kMaxHeadBytes - watch->headBytes) {
    watch->stop = AttemptStop::kHeadCap;
    return 0;
  }
  watch->headBytes += bytes;
  const std::string_view line(data, bytes);
  try {
    keepStatusLine(line, watch->statusLine);
    watch->connect.onLine(line);
  } catch (...) {
    return 0;
  }
  watch->tunnelOpen = watch->connect.inOrigin();
  if (line.substr(0, 5) == "HTTP/") {
    watch->refusalBodyBytes = 0;
    watch->chunked = false;
  } else if (namesChunkedCoding(line)) {
    watch->chunked = true;
  }
  return bytes;
}

bool RestHandler::AttemptWatch::closeDelimited(CURL* handle) const {
  if (chunked) return false;
  // The length libcurl went by; -1 also when it set an announced one aside because another
  // transfer coding ("identity") was named, and then read to the close.
  curl_off_t length = -1;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    return false;
  }
  // 1xx, 204 and 304 answers have no body at all.
  const std::size_t blank = statusLine.find(' ');
  const std::string_view code = blank == std::string::npos
                                    ? std::string_view()
                                    : std::string_view(statusLine).substr(blank + 1, 3);
  return !(code == "204" || code == "304" || code.substr(0, 1) == "1");
}

int RestHandler::onProgress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* watch = static_cast<AttemptWatch*>(target);
  if (watch->connect.inRefusalBody() && ++watch->refusalBodyBytes > kMaxRefusalBodyBytes) {
    watch->stop = AttemptStop::kRefusalBodyCap;
    return 1;
  }
  // Before the deadline's check: a callback that blocked past it ends the attempt at once.
  const BodySink* sink = watch->sink;
  if (sink != nullptr && watch->progress.active() &&
      !watch->progress.onProgress(static_cast<std::int64_t>(sink->response->body.size()),
                                  announcedLength(sink->handle))) {
    watch->stop = AttemptStop::kCaller;
    return 1;
  }
  if (watch->timed && std::chrono::steady_clock::now() >= watch->deadline) {
    watch->stop = AttemptStop::kDeadline;
    return 1;
  }
  return 0;
}

std::int64_t RestHandler::announcedLength(CURL* handle) noexcept {
  curl_off_t length = -1;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
  return length < 0 ? -1 : static_cast<std::int64_t>(length);
}

std::size_t RestHandler::onUploadRead(char* buffer, std::size_t size, std::size_t count,
                                      void* cursor) {
  auto* upload = static_cast<UploadCursor*>(cursor);
  const std::size_t bytes = std::min(size * count, upload->size - upload->offset);
  if (bytes > 0) std::memcpy(buffer, upload->data + upload->offset, bytes);
  upload->offset += bytes;
  return bytes;
}

int RestHandler::onUploadSeek(void* cursor, curl_off_t offset, int origin) {
  auto* upload = static_cast<UploadCursor*>(cursor);
  // libcurl rewinds to the start, or to an offset from it.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > upload->size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  upload->offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace vqx
