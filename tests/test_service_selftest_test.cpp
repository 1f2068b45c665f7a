// Checks the test service and its fixture with plain libcurl, so that a fault in the frame the
// other suites stand on shows up here and not as a puzzling failure of the library.
#include <curl/curl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#endif

#include <string>
#include <vector>

#include "test_helpers.h"
#include "test_service.h"
#ifndef _WIN32
#include "child_process_posix.h"
#include "peer_process_posix.h"
#endif

namespace {

using vqxtest::Answer;
using vqxtest::TestService;

// Filled by the two libcurl callbacks while a transfer runs and completed by perform(). After a
// failed transfer it still holds whatever arrived, so a test can check a partial body or a status
// next to an error.
struct Reply {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::string> headerLines;  // without CR LF
  std::size_t readLimit = 0;             // stop reading once the body is this long (0: never)
};

// The defaults describe a GET that trusts the test CA and needs TLS 1.2 or later. perform() sends
// `body` for POST and PUT only.
struct Request {
  std::string url;
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  std::string caFile;  // empty: the test CA
  // libcurl reads this as the lowest version allowed; a CURL_SSLVERSION_MAX_ value or'ed into it
  // also sets the highest.
  long sslVersion = CURL_SSLVERSION_TLSv1_2;
  std::string ciphers;
  long timeoutMs = 10000;
  // 0 leaves libcurl's own waiting time for "100 Continue" in place.
  long expectTimeoutMs = 0;
  std::size_t readLimit = 0;
};

// libcurl takes any return value other than the number of bytes offered as a failure and ends the
// transfer with CURLE_WRITE_ERROR; that is how `readLimit` stops it. The piece that reaches the
// limit is appended first, so the body can end up longer than the limit.
size_t collectBody(char* data, size_t size, size_t count, void* target) {
  Reply* reply = static_cast<Reply*>(target);
  reply->body.append(data, size * count);
  if (reply->readLimit != 0 && reply->body.size() >= reply->readLimit) return 0;
  return size * count;
}

// Called once per header line, the status line and the closing empty line included, so the list
// also holds an empty string for the latter. The data is not null-terminated, hence the explicit
// length.
size_t collectHeader(char* data, size_t size, size_t count, void* target) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  static_cast<Reply*>(target)->headerLines.push_back(line);
  return size * count;
}

// Runs one transfer on a handle of its own, so no connection, TLS session or option carries over
// from one request to the next. A libcurl error is returned in `result` and not reported as a test
// failure, because many tests expect one.
Reply perform(const Request& request) {
  Reply reply;
  reply.readLimit = request.readLimit;
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    ADD_FAILURE() << "curl_easy_init failed";
    return reply;
  }
  const std::string ca = request.caFile.empty() ? TestService::get().caFile() : request.caFile;
  curl_slist* headers = nullptr;
  for (const std::string& line : request.headers)
    headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // An empty proxy string, unlike an unset option, makes libcurl ignore proxy variables in the
  // environment, which could otherwise divert the local requests.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, which would affect the whole test process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_SSLVERSION, request.sslVersion);
  if (!request.ciphers.empty())
    curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, request.ciphers.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  if (request.expectTimeoutMs > 0) {
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, request.expectTimeoutMs);
  }
  // libcurl keeps only the pointer, so the list must outlive the transfer and is freed after the
  // handle. A null list is fine and means no extra headers.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Replaces just the method word on the request line. For PUT, CURLOPT_POSTFIELDS below makes
  // libcurl work as for a POST, and this name is what goes out.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "POST" || request.method == "PUT") {
    // The body is not copied; `request` outlives the transfer, so the pointer stays valid. The
    // size is given explicitly because a body may contain zero bytes, where libcurl would
    // otherwise stop counting.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  reply.result = curl_easy_perform(h);
  // Read after failures too: it gives 0 when no status line arrived, and 200 when the headers came
  // but the body did not. It must come before the cleanup, which destroys the handle.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  return reply;
}

// All tests share the one service of the process, so each starts by dropping the scripts and
// records of the previous one. The first call to service() also starts the service, or finds it
// under Wine.
class TestServiceSelfTest : public ::testing::Test {
 protected:
  void SetUp() override { service().reset(); }
  static TestService& service() { return TestService::get(); }
};

TEST_F(TestServiceSelfTest, RecordsRequestLinesAndHeadersAsSent) {
  for (const std::string listener : {"http", "https"}) {
    SCOPED_TRACE(listener);
    // SetUp() runs once per test, not per listener; without this the second pass would find two
    // records.
    service().reset();
    Request request;
    request.url = service().url(listener) + "/order/p%20q?b=2&a=1&b=3";
    request.method = "PUT";
    request.body = "{}";
    // The lines vary in letter case, blanks after the colon and duplicates, to show that nothing
    // gets normalised on the way. "Expect:" with no value tells libcurl to leave that header out.
    request.headers = {"X-Zeta: 1", "x-alpha:two", "X-Dup: a", "X-Mixed-Case:   spaced value",
                       "X-Dup: b",  "Expect:"};
    const Reply reply = perform(request);
    ASSERT_EQ(CURLE_OK, reply.result);
    EXPECT_EQ(404, reply.status);

    const auto recorded = service().requests();
    ASSERT_EQ(1u, recorded.size());
    const auto& r = recorded[0];
    EXPECT_EQ(listener, r.listener);
    EXPECT_EQ("PUT", r.method);
    EXPECT_EQ("/order/p%20q?b=2&a=1&b=3", r.target);
    EXPECT_EQ("HTTP/1.1", r.version);
    std::vector<std::pair<std::string, std::string>> custom;
    // Picks out the test's own headers, as libcurl adds others such as Host. Both spellings of the
    // prefix are tried because the recorded names keep their case.
    for (const auto& entry : r.headers) {
      if (entry.first.rfind("X-", 0) == 0 || entry.first.rfind("x-", 0) == 0)
        custom.push_back(entry);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"X-Zeta", "1"},
        {"x-alpha", "two"},
        {"X-Dup", "a"},
        {"X-Mixed-Case", "spaced value"},
        {"X-Dup", "b"}};
    EXPECT_EQ(expected, custom);
    // The lookup ignores case and returns the first match, so "x-dup" finds "a" and not the later
    // "b".
    EXPECT_EQ("a", r.header("x-dup"));
    EXPECT_EQ("two", r.header("X-ALPHA"));
    EXPECT_TRUE(r.hasHeader("content-length"));
    EXPECT_FALSE(r.hasHeader("Expect"));
    EXPECT_EQ("", r.header("X-Absent"));
    EXPECT_EQ(r.headers.size(), r.headerNames().size());
    // The parsed list has its blanks stripped; only the raw block can show "x-alpha:two" without a
    // blank and the three blanks before "spaced value".
    EXPECT_NE(std::string::npos,
              r.rawHeaderBlock.find("\r\nX-Zeta: 1\r\nx-alpha:two\r\nX-Dup: a\r\n"
                                    "X-Mixed-Case:   spaced value\r\nX-Dup: b\r\n"))
        << r.rawHeaderBlock;
    EXPECT_EQ("\r\n\r\n", r.rawHeaderBlock.substr(r.rawHeaderBlock.size() - 4));
    EXPECT_EQ("{}", r.body);
  }
}

TEST_F(TestServiceSelfTest, BinaryBodiesRoundTrip) {
  // The length is needed because the first byte is zero, and a plain C string would end there. The
  // blank before the "a" also counts: without it the "a" would be read as part of the hex escape.
  const std::string bytes("\0\xff\x80 a\r\n\0\xfe", 9);
  struct Case {
    const char* name;
    bool requestChunked;
    bool answerChunked;
  } cases[] = {
      {"lengths", false, false}, {"chunked request", true, false}, {"chunked answer", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().reset();
    Answer answer;
    answer.body = bytes;
    answer.chunked = c.answerChunked;
    // The repeated X-B around X-A shows that answer headers keep their order and are not merged,
    // and the bytes above 0x7f that values are not re-encoded.
    answer.headers = {{"X-B", "1"}, {"X-A", "\xe9t\xe9"}, {"X-B", "3"}};
    service().script("/bin", answer, "POST");
    Request request;
    request.url = service().httpsUrl() + "/bin";
    request.method = "POST";
    request.body = bytes;
    // This header makes libcurl send the POST body in chunks instead of with a Content-Length; the
    // record must still hold the joined bytes.
    if (c.requestChunked) request.headers = {"Transfer-Encoding: chunked"};
    const Reply reply = perform(request);
    ASSERT_EQ(CURLE_OK, reply.result);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(bytes, reply.body);
    std::vector<std::string> scripted;
    for (const std::string& line : reply.headerLines) {
      if (line.rfind("X-", 0) == 0) scripted.push_back(line);
    }
    EXPECT_EQ((std::vector<std::string>{"X-B: 1", "X-A: \xe9t\xe9", "X-B: 3"}), scripted);
    const auto recorded = service().requests();
    ASSERT_EQ(1u, recorded.size());
    EXPECT_EQ(bytes, recorded[0].body);
    EXPECT_EQ(c.requestChunked, recorded[0].hasHeader("Transfer-Encoding"));
  }
}

TEST_F(TestServiceSelfTest, ScriptsSequencesMethodsAndUnscriptedPaths) {
  service().scriptSequence("/seq", {vqxtest::json(200, "{\"n\":1}"), vqxtest::json(503, "{}"),
                                    vqxtest::json(201, "{\"n\":3}")});
  // "/m" has one script for any method and one for POST. The steps below show that POST gets its
  // own, 201, while GET falls back to the general one, 200.
  service().script("/m", vqxtest::json(200, "any"));
  service().script("/m", vqxtest::json(201, "post"), "POST");
  // The order of the steps matters: each request to "/seq" uses up one element of the sequence.
  // The first carries a query, which shows that scripts are matched on the path alone.
  struct Step {
    std::string method, path;
    long status;
    std::string body;
  } steps[] = {
      {"GET", "/seq?x=1", 200, "{\"n\":1}"},
      {"GET", "/seq", 503, "{}"},
      {"GET", "/seq", 201, "{\"n\":3}"},
      {"GET", "/seq", 201, "{\"n\":3}"},  // the last answer repeats
      {"GET", "/m", 200, "any"},
      {"POST", "/m", 201, "post"},
      {"GET", "/other", 404, "{\"code\":404,\"status\":404,\"message\":\"not scripted\"}"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method + " " + step.path);
    Request request;
    request.url = service().httpUrl() + step.path;
    request.method = step.method;
    const Reply reply = perform(request);
    ASSERT_EQ(CURLE_OK, reply.result);
    EXPECT_EQ(step.status, reply.status);
    EXPECT_EQ(step.body, reply.body);
  }
  // The unscripted request is recorded like the others, so all seven steps count.
  EXPECT_EQ(std::size(steps), service().requests().size());

  service().reset();
  EXPECT_TRUE(service().requests().empty());
  Request again;
  again.url = service().httpUrl() + "/seq";
  EXPECT_EQ(404, perform(again).status);
}

TEST_F(TestServiceSelfTest, HonoursExpectContinue) {
  service().script("/upload", vqxtest::json(200, "{}"));
  Request request;
  request.url = service().httpsUrl() + "/upload";
  request.method = "POST";
  request.body = std::string(2048, 'b');
  // Set by hand, so the test does not depend on the body size from which libcurl would add the
  // header by itself.
  request.headers = {"Expect: 100-continue"};
  // Without a "100 Continue" libcurl would wait 10 s before sending and hit the 5 s limit.
  request.expectTimeoutMs = 10000;
  request.timeoutMs = 5000;
  const Reply reply = perform(request);
  ASSERT_EQ(CURLE_OK, reply.result);
  EXPECT_EQ(200, reply.status);
  const auto recorded = service().requests();
  ASSERT_EQ(1u, recorded.size());
  // The recorded body below also shows that the service went on to read the upload after its
  // interim answer.
  EXPECT_EQ("100-continue", recorded[0].header("expect"));
  EXPECT_EQ(request.body, recorded[0].body);
}

TEST_F(TestServiceSelfTest, DelaysStallsAndDropsFailTheTransfer) {
  Answer delayed = vqxtest::json(200, "{}");
  delayed.delaySeconds = 2;
  Answer stalled = vqxtest::json(200, "{\"never\":1}");
  stalled.stallAfterHeadersSeconds = 2;
  Answer dropped = vqxtest::json(200, std::string(4000, 'd'));
  dropped.dropMidBody = true;
  service().script("/delayed", delayed);
  service().script("/stalled", stalled);
  service().script("/dropped", dropped);
  // The delays are 2 s, so a 500 ms limit must run out and an 8 s limit must not. The expected
  // status tells the cases apart: "/delayed" times out before the status line (0), "/stalled"
  // after it (200).
  struct Case {
    const char* path;
    long timeoutMs;
    bool timesOut;  // else any other libcurl failure
    long status;    // as far as it arrived
  } cases[] = {{"/delayed", 500, true, 0},
               {"/delayed", 8000, false, 200},
               {"/stalled", 500, true, 200},
               {"/dropped", 8000, false, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " limit " + std::to_string(c.timeoutMs));
    Request request;
    request.url = service().httpsUrl() + c.path;
    request.timeoutMs = c.timeoutMs;
    const Reply reply = perform(request);
    EXPECT_EQ(c.status, reply.status);
    if (c.timesOut) {
      EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, reply.result);
    } else if (std::string(c.path) == "/dropped") {
      // The exact error depends on how the TLS library reports a connection reset in mid-body, so
      // only success and a timeout are ruled out. Half of the 4000 bytes are sent, hence fewer
      // than 4000 received.
      EXPECT_NE(CURLE_OK, reply.result);
      EXPECT_NE(CURLE_OPERATION_TIMEDOUT, reply.result);
      EXPECT_LT(reply.body.size(), 4000u);
    } else {
      EXPECT_EQ(CURLE_OK, reply.result);
      EXPECT_EQ("{}", reply.body);
    }
  }
}

TEST_F(TestServiceSelfTest, StreamsBoundedAnswersAndCountsWhatWentOut) {
  // The value is 1048583. With 8 bytes of head and 2 of suffix, 1048573 are left to fill: 524286
  // whole units "0," and a single "0". That is why the body must end in ",01]".
  constexpr long long kStream = 1024 * 1024 + 7;  // not a multiple of the unit or a piece
  Answer framed = vqxtest::json(200, "[\"head\",");
  framed.streamBytes = kStream;
  framed.streamUnit = "0,";
  framed.streamSuffix = "1]";
  Answer chunked = framed;
  chunked.chunked = true;
  Answer huge = framed;
  // This asks for 1 GiB, four times the bound.
  huge.streamBytes = 4 * vqxtest::kMaxStreamBytes;
  service().script("/framed", framed);
  service().script("/chunked", chunked);
  service().script("/huge", huge);
  for (const char* path : {"/framed", "/chunked"}) {
    SCOPED_TRACE(path);
    // Leaves one record per pass, but drops the scripts as well, so the path is scripted again
    // right after.
    service().reset();
    service().script(path, path == std::string("/framed") ? framed : chunked);
    Request request;
    request.url = service().httpsUrl() + path;
    const Reply reply = perform(request);
    ASSERT_EQ(CURLE_OK, reply.result);
    ASSERT_EQ(reply.body.size(), static_cast<std::size_t>(kStream));
    EXPECT_EQ(reply.body.substr(0, 12), "[\"head\",0,0,");
    EXPECT_EQ(reply.body.substr(reply.body.size() - 4), ",01]") << "the unit cut to fit";
    // The client can have the whole body before the service has marked the answer as done, so
    // plain requests() could read the counters too early.
    const auto recorded = service().requestsWhenAnswered();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(recorded[0].answerDone);
    // Holds for the chunked answer too: the count covers body bytes only, not the chunk framing.
    EXPECT_EQ(recorded[0].answerBytesSent, kStream);
  }

  // Asked for more than the bound, the stream announces the bound; a client that stops reading
  // ends it long before that.
  service().reset();
  service().script("/huge", huge);
  Request request;
  request.url = service().httpsUrl() + "/huge";
  // collectBody() gives up once it holds 102400 bytes, which perform() returns as
  // CURLE_WRITE_ERROR.
  request.readLimit = 100 * 1024;
  const Reply reply = perform(request);
  EXPECT_EQ(CURLE_WRITE_ERROR, reply.result);
  bool announced = false;
  for (const std::string& line : reply.headerLines) {
    announced = announced || line == "Content-Length: " + std::to_string(vqxtest::kMaxStreamBytes);
  }
  EXPECT_TRUE(announced);
  const auto recorded = service().requestsWhenAnswered();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded[0].answerDone);
  // The count is what the kernel accepted, so it includes bytes still in socket buffers and
  // exceeds what the client read. The upper limit of 32 MiB leaves ample room for those, yet is
  // far below the 256 MiB announced.
  EXPECT_GE(recorded[0].answerBytesSent, 100 * 1024);
  EXPECT_LT(recorded[0].answerBytesSent, 32 * 1024 * 1024);
}

TEST_F(TestServiceSelfTest, CertificatesAndProtocolsOfTheTlsListeners) {
  service().script("/tls", vqxtest::json(200, "{}"));
  const std::string https = std::to_string(service().port("https"));
  // An empty `caFile` becomes the test CA in perform(). The other CA is tried both untrusted and
  // trusted: the second case shows that the first fails over trust and not because the listener is
  // down.
  struct Case {
    const char* name;
    std::string url;
    std::string caFile;
    long sslVersion;
    std::string ciphers;
    CURLcode expected;
  } cases[] = {
      {"test CA, by name", service().httpsUrl() + "/tls", "", CURL_SSLVERSION_TLSv1_2, "",
       CURLE_OK},
      {"test CA, by address", "https://127.0.0.1:" + https + "/tls", "", CURL_SSLVERSION_TLSv1_2,
       "", CURLE_OK},
      {"other CA, test CA trusted", service().url("https_other_ca") + "/tls", "",
       CURL_SSLVERSION_TLSv1_2, "", CURLE_PEER_FAILED_VERIFICATION},
      {"other CA, other CA trusted", service().url("https_other_ca") + "/tls",
       service().otherCaFile(), CURL_SSLVERSION_TLSv1_2, "", CURLE_OK},
      {"wrong host name", service().url("https_wrong_host") + "/tls", "", CURL_SSLVERSION_TLSv1_2,
       "", CURLE_PEER_FAILED_VERIFICATION},
      {"silent peer", service().url("tls_silent") + "/tls", "", CURL_SSLVERSION_TLSv1_2, "",
       CURLE_OPERATION_TIMEDOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.url = c.url;
    request.caFile = c.caFile;
    request.sslVersion = c.sslVersion;
    request.ciphers = c.ciphers;
    // The silent peer accepts the connection but never answers the handshake, so its case always
    // takes this long; the other cases must finish within it.
    request.timeoutMs = 1500;
    const Reply reply = perform(request);
    EXPECT_EQ(c.expected, reply.result) << curl_easy_strerror(reply.result);
    if (c.expected == CURLE_OK) {
      EXPECT_EQ(200, reply.status);
    }
  }
}

TEST_F(TestServiceSelfTest, Tls11ListenerRefusesModernClients) {
  if (!service().hasListener("https_tls11")) {
    GTEST_SKIP() << "this OpenSSL cannot offer TLS 1.1; the service left the listener out";
  }
  service().script("/old", vqxtest::json(200, "{}"));
  // The listener offers TLS 1.1 at most. A client starting at 1.2 shares no version with it and
  // the handshake fails; one capped at 1.1 gets through.
  struct Case {
    const char* name;
    long sslVersion;
    CURLcode expected;
  } cases[] = {
      {"TLS 1.2 or later", CURL_SSLVERSION_TLSv1_2, CURLE_SSL_CONNECT_ERROR},
      // Proves the refusal above comes from the version, not from a broken listener.
      {"TLS 1.1 at most", CURL_SSLVERSION_TLSv1_0 | CURL_SSLVERSION_MAX_TLSv1_1, CURLE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.url = service().url("https_tls11") + "/old";
    request.sslVersion = c.sslVersion;
    // At its higher security levels OpenSSL 3 refuses TLS 1.1 whatever version range is set. Level
    // 0 is used in both cases, so that the version range is their only difference.
    request.ciphers = "DEFAULT:@SECLEVEL=0";
    const Reply reply = perform(request);
    EXPECT_EQ(c.expected, reply.result) << curl_easy_strerror(reply.result);
  }
}

#ifndef _WIN32
// How the peers stop their children and drop their folders. Under Wine the peers run on the
// Linux side (the peer host), so these steps exist in the Linux build only.
enum class Child { kExitsWithThree, kEndsAtEndOfInput, kEndsOnTerm, kIgnoresTerm };

// A child reading the returned pipe as its standard input, doing what `kind` says.
pid_t startChild(Child kind, int& inputFd) {
  // fds[0] is the end the child reads, fds[1] the end the caller holds. On success the caller owns
  // `inputFd` and must close it; if the pipe cannot be made, it is left untouched.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  // Taken before the fork so that the child can compare. If the parent died before prctl() took
  // effect, the death signal would never come; the child then sees another parent and leaves at
  // once.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a failed test
    if (::getppid() != parent) ::_exit(127);
    ::close(fds[1]);
    // _exit() skips the exit handlers and buffered output copied from the test process, which must
    // not run a second time in the child. The child has also closed its copy of the write end by
    // now; holding it would keep the pipe from ever reaching end of input.
    if (kind == Child::kExitsWithThree) ::_exit(3);
    if (kind == Child::kIgnoresTerm) ::signal(SIGTERM, SIG_IGN);
    char byte;
    if (kind == Child::kEndsAtEndOfInput) {
      while (::read(fds[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    // kEndsOnTerm and kIgnoresTerm both wait here and differ only in the SIGTERM disposition set
    // above. pause() returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  ::close(fds[0]);
  inputFd = fds[1];
  return pid;
}

// True when `pid` is no child of this process any more; one still there is killed and reaped.
bool reaped(pid_t pid) {
  errno = 0;
  // WNOHANG tells three states apart: -1 with ECHILD means the child was already reaped, 0 that it
  // still runs, and its pid that it had ended but nobody had collected it. The last also counts as
  // not reaped, although this call has just collected it.
  const pid_t left = ::waitpid(pid, nullptr, WNOHANG);
  const bool gone = left == -1 && errno == ECHILD;
  // Only a running child needs this; it keeps a failed test from leaving a process behind.
  if (left == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return gone;
}

TEST(PeerProcess, WaitBoundedGivesTheExitCodeOrKillsTheChild) {
  const struct {
    const char* label;
    Child kind;
    std::chrono::milliseconds limit;  // the exiting child has time to spare on a busy machine
    int expected;
  } cases[] = {
      {"exits with 3", Child::kExitsWithThree, std::chrono::milliseconds(10000), 3},
      {"never ends", Child::kIgnoresTerm, std::chrono::milliseconds(300), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int input = -1;
    const pid_t pid = startChild(c.kind, input);
    ASSERT_GT(pid, 0);
    // The exit code 3 is passed on, while a child that outlasts its 300 ms gives -1. reaped() then
    // confirms that no child is left in either case.
    EXPECT_EQ(vqxtest::waitBounded(pid, c.limit), c.expected);
    ::close(input);
    EXPECT_TRUE(reaped(pid));
  }
}

TEST(PeerProcess, StopChildReapsTheChildWhateverItDoes) {
  const struct {
    const char* label;
    Child kind;
  } cases[] = {
      {"ends once its input closes", Child::kEndsAtEndOfInput},
      {"ends on SIGTERM", Child::kEndsOnTerm},
      {"ignores SIGTERM", Child::kIgnoresTerm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int input = -1;
    pid_t pid = startChild(c.kind, input);
    ASSERT_GT(pid, 0);
    // stopChild() sets its argument to -1, so the original number is kept for the check with
    // reaped().
    const pid_t started = pid;
    ::close(input);
    // The write end was closed just before, which gives a child reading its input the end of
    // input. The other two kinds do not look at it and have to be ended by other means.
    vqxtest::stopChild(pid, std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    EXPECT_EQ(pid, -1);
    EXPECT_TRUE(reaped(started));
  }
}

TEST(PeerProcess, RunFolderIsPrivateUnderTmpdirAndGoesWithAllItHolds) {
  namespace fs = std::filesystem;
  // Serves both as the temporary directory for the run folder and as the place the links point to,
  // so that wrongly followed links would destroy only test data.
  const std::string outside = vqxtest::makeTemporaryFolder("vqx-outside");
  ASSERT_FALSE(outside.empty());
  vqxtest::writeTextFile(outside + "/kept", "kept");
  const char* previous = std::getenv("TMPDIR");
  // A copy is needed because changing the environment may invalidate the pointer from getenv().
  // `previous` is afterwards only compared with null, to tell an unset variable from an empty one.
  const std::string saved = previous != nullptr ? previous : "";
  vqxtest::setEnvironment("TMPDIR", outside);
  std::string folder;
  // An exception must not skip restoring TMPDIR, which later tests in this process would inherit.
  // ADD_FAILURE lets the function go on; `folder` then stays empty and the assertion after the
  // restore ends the test.
  try {
    folder = vqxtest::makeRunFolder("probe");
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  if (previous != nullptr) {
    vqxtest::setEnvironment("TMPDIR", saved);
  } else {
    vqxtest::unsetEnvironment("TMPDIR");
  }
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(fs::path(folder).parent_path(), fs::path(outside));
  EXPECT_EQ(fs::path(folder).filename().string().rfind("vqx-probe-", 0), 0u) << folder;
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // Only the owner may read, write or enter the folder.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  fs::create_directories(folder + "/a/b");
  vqxtest::writeTextFile(folder + "/a/b/file", "x");
  // One link points to a file outside the folder, the other to the directory that contains the
  // folder itself. The removal must delete the links and leave their targets alone.
  fs::create_symlink(outside + "/kept", folder + "/a/link");
  fs::create_directory_symlink(outside, folder + "/a/dirlink");
  // removeRunFolder() empties the string it is given, so the path is kept for checking that the
  // folder is gone.
  const std::string removed = folder;
  vqxtest::removeRunFolder(folder);
  EXPECT_TRUE(folder.empty());
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_EQ(vqxtest::readTextFile(outside + "/kept"), "kept") << "a link was followed";
  std::error_code ignored;
  // With an error code remove_all() does not throw on a file system error, so a failed clean-up
  // does not fail the test.
  fs::remove_all(outside, ignored);
}
#endif

}  // namespace
