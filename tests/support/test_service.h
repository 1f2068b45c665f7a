// Client of the scriptable test service (tests/servers/test_service.py): starts it once per
// test process, scripts its answers and reads back every request exactly as it arrived. Under
// Wine the service runs on the Linux side and is found through the peers file instead
// (peers_file.h); paths (runDir, caFile) are then Windows paths.
//
// Listeners (all on 127.0.0.1, HTTP/1.1): "https" (test CA, localhost, httpsvc.localhost and
// 127.0.0.1, TLS 1.2+),
// "http" (plain), "https_other_ca" (a CA the tests do not trust), "https_wrong_host" (test CA,
// certificate for wrong.invalid only), "https_tls11" (TLS 1.1 at most; absent when this
// OpenSSL cannot offer it: check hasListener), "https_short_chain" (only its leaf, signed by
// runDir's intermediate-ca.pem under the test CA), "tls_silent" (accepts TCP and never
// answers).
// Scripts apply to every listener; an unscripted path answers 404 with
// {"code":404,"status":404,"message":"not scripted"}.
//
// The control traffic goes through libcurl directly, never through the library under test.
// Failures to reach the service throw std::runtime_error (GoogleTest reports it in the test).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vqxtest {

// One scripted answer. Header lines go out in the order given (duplicates allowed). Unless the
// headers name one, "Content-Length" is added (or "Transfer-Encoding: chunked" when `chunked`).
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double delaySeconds = 0;              // sleep before the status line
  double stallAfterHeadersSeconds = 0;  // send the headers, sleep, close without a body
  bool dropMidBody = false;             // announce the full length, send half, reset the connection
                                        // (an empty body is replaced by 64 bytes of filler)
  bool chunked = false;                 // the body in two chunks
  // No length and no chunks: the body ends where the connection does ("Connection: close").
  // Over TLS the close comes with close_notify, or, without `closeNotify`, as a bare TCP FIN.
  bool closeDelimited = false;
  bool closeNotify = true;
  // Every byte of `body` is sent exclusive-or'ed with this one (0: as it is), so that a test
  // can script an answer holding a secret without holding the secret in clear itself.
  unsigned char bodyXor = 0;
  // A streaming answer, as a hostile peer sends it: `streamBytes` of body in all (`body` first,
  // then `streamUnit` repeated, then `streamSuffix`), "Content-Length" of that size unless the
  // headers name one or `chunked` is set, at `streamBytesPerSecond` (0: as fast as the client
  // reads). The service caps every stream at kMaxStreamBytes and kMaxStreamSeconds and ends it
  // when the client goes away; RecordedRequest::answerBytesSent says how far it got.
  long long streamBytes = 0;
  std::string streamUnit = "x";
  std::string streamSuffix = std::string();
  double streamBytesPerSecond = 0;
  // Set: the answer is these bytes as they stand (status line and all, nothing added), then
  // `streamBytes` of `streamUnit` repeated with no framing at all (a head, interim answers or
  // trailers without end), then the close, as `closeNotify` says. Every other field but
  // `delaySeconds` is ignored.
  std::optional<std::string> rawHead = std::nullopt;
};

inline constexpr long long kMaxStreamBytes = 256LL * 1024 * 1024;
inline constexpr double kMaxStreamSeconds = 20;
// The send buffer of a streaming answer's socket, as asked for (the kernel doubles it).
inline constexpr long long kStreamSendBufferBytes = 64 * 1024;

// An answer with the body and "Content-Type: application/json".
Answer json(int status, const std::string& body);

struct RecordedRequest {
  std::string listener, method, target, version;             // target as on the request line
  std::vector<std::pair<std::string, std::string>> headers;  // wire order, names as sent,
                                                             // values without surrounding blanks
  std::string rawHeaderBlock;     // bytes after the request line, up to and with the empty line
  std::string body;               // by Content-Length or de-chunked
  long long answerBytesSent = 0;  // body bytes of the answer the kernel took from the service
  bool answerDone = false;        // the service has finished (or given up) sending the answer

  std::string header(const std::string& name) const;  // first match, any case; "" if none
  bool hasHeader(const std::string& name) const;
  std::vector<std::string> headerNames() const;  // wire order
};

class TestService {
 public:
  // Starts the service on first use (waits at most 30 s for it); it is stopped at exit.
  static TestService& get();

  std::string host() const;      // "localhost:<https port>"
  std::string httpsUrl() const;  // "https://localhost:<https port>"
  std::string httpUrl() const;   // "http://localhost:<http port>"
  // "https://localhost:<port>" for TLS listeners, "http://localhost:<port>" for "http".
  std::string url(const std::string& listener) const;
  int port(const std::string& listener) const;  // throws for an unknown listener
  bool hasListener(const std::string& listener) const;
  std::vector<std::string> listeners() const;
  std::string caFile() const;       // test CA (PEM)
  std::string otherCaFile() const;  // the CA of "https_other_ca"
  std::string runDir() const;       // fresh per process, removed at exit

  // `path` without query; an empty `method` matches every method without a script of its own.
  // A sequence answers one element per request, the last one repeating.
  void script(const std::string& path, const Answer& answer, const std::string& method = "");
  void scriptSequence(const std::string& path, const std::vector<Answer>& answers,
                      const std::string& method = "");
  void reset();                                   // drops every script and record
  std::vector<RecordedRequest> requests() const;  // in arrival order
  // requests(), once every answer is over (answerDone), waiting at most `limitSeconds`: a
  // client that stops reading returns before the service has noticed.
  std::vector<RecordedRequest> requestsWhenAnswered(double limitSeconds = 30) const;

  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

 private:
  TestService();
  void start();
  void stop() noexcept;
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body) const;
  static void stopAtExit();

  std::string runDir_, caFile_, otherCaFile_;
  std::vector<std::pair<std::string, int>> ports_;
#ifndef _WIN32  // under Wine the peer host runs the service
  pid_t pid_ = -1;
  int stdinPipe_ = -1;
#endif
};

}  // namespace vqxtest
