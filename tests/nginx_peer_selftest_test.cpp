// Checks the nginx peer (tests/support/nginx_peer.h) with plain libcurl: what it is configured
// to speak, what it answers and what its log reports, so that the suites built on it stand on
// known ground.
#include <curl/curl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <memory>
#include <string>
#include <vector>

#include "nginx_peer.h"

namespace {

using vqxtest::NginxLogLine;
using vqxtest::NginxPeer;

// Starts nginx peers with different options, sends them requests through plain libcurl and
// compares the replies with what the peer was told to serve and with what its log says. get()
// makes one request on a handle of its own, and its two callbacks fill the Reply that the tests
// examine. Because no handle is reused, connections are not carried over between requests, and TLS
// sessions are carried over only through a share object passed in. The last test lets a peer go
// out of scope and checks that its process, folder and port are gone.
struct Reply {
  CURLcode result = CURLE_OK;
  long status = 0;
  long httpVersion = 0;
  std::string body;
  std::vector<std::string> headerLines;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// full byte count would make it abort the transfer.
size_t collectBody(char* data, size_t size, size_t count, void* target) {
  static_cast<Reply*>(target)->body.append(data, size * count);
  return size * count;
}

// Receives one header line per call, the status line included. The line ending is removed so that
// hasLine can compare whole lines.
size_t collectHeader(char* data, size_t size, size_t count, void* target) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  static_cast<Reply*>(target)->headerLines.push_back(line);
  return size * count;
}

// One request on a fresh handle; `share` (may be null) carries TLS sessions between calls.
Reply get(const std::string& url, const std::string& caFile, CURLSH* share = nullptr,
          long sslMax = CURL_SSLVERSION_MAX_DEFAULT) {
  Reply reply;
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                                   curl_easy_cleanup);
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // An empty string turns proxies off even when the environment names one, so the request goes
  // straight to the peer.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  // Clears any built-in certificate directory, leaving caFile as the source of trust; the test
  // with a foreign CA depends on this.
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  // The upper limit occupies different bits from the minimum version, so both fit into one option
  // value.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2 | sslMax);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  if (share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share);
  reply.result = curl_easy_perform(h);
  // Stays 0 when no response arrived, so a failed transfer has to be recognised by result.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &reply.httpVersion);
  return reply;
}

bool hasLine(const Reply& reply, const std::string& line) {
  for (const std::string& seen : reply.headerLines) {
    if (seen == line) return true;
  }
  return false;
}

class NginxPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(CURLE_OK, curl_global_init(CURL_GLOBAL_ALL)); }
  static void TearDownTestSuite() { curl_global_cleanup(); }
};

TEST_F(NginxPeerTest, SpeaksTheConfiguredHttpAndTlsVersions) {
  const struct {
    const char* label;
    bool http2;
    const char* protocols;
    long expectedHttp;
    const char* expectedTls;
    const char* expectedServerProtocol;
  } cases[] = {
      {"HTTP/2 over TLS 1.3", true, "TLSv1.3", CURL_HTTP_VERSION_2_0, "TLSv1.3", "HTTP/2.0"},
      {"HTTP/1.1 over TLS 1.2", false, "TLSv1.2", CURL_HTTP_VERSION_1_1, "TLSv1.2", "HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NginxPeer::Options options;
    options.http2 = c.http2;
    options.sslProtocols = c.protocols;
    // The quotes and backslashes in the body and header have to pass through the peer's
    // configuration unchanged, which the comparisons below confirm.
    options.serverLines = NginxPeer::fixedAnswer("/hello", 203, "{\"it's\":\"me\\\\\"}",
                                                 {{"X-Peer", "nginx 'peer'"}});
    NginxPeer nginx(options);
    const Reply reply = get(nginx.url() + "/hello?q=1", nginx.caFile());
    ASSERT_EQ(reply.result, CURLE_OK) << curl_easy_strerror(reply.result) << nginx.errorLog();
    EXPECT_EQ(reply.status, 203);
    EXPECT_EQ(reply.httpVersion, c.expectedHttp);
    EXPECT_EQ(reply.body, "{\"it's\":\"me\\\\\"}");
    // HTTP/2 sends header names in lower case, while HTTP/1.1 keeps them as configured. The value
    // is the same in both.
    EXPECT_TRUE(hasLine(reply, c.http2 ? "x-peer: nginx 'peer'" : "X-Peer: nginx 'peer'"));

    // nginx writes its log line when the request ends, which can be after the client already has
    // its answer, hence the wait.
    const std::vector<NginxLogLine> log = nginx.waitForLog(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].tlsProtocol, c.expectedTls);
    EXPECT_EQ(log[0].httpProtocol, c.expectedServerProtocol);
    EXPECT_EQ(log[0].status, 203);
    EXPECT_EQ(log[0].request, std::string("GET /hello?q=1 ") + c.expectedServerProtocol);
    // Counts the body alone, without the headers.
    EXPECT_EQ(log[0].bodyBytesSent, static_cast<long>(reply.body.size()));
    EXPECT_GT(log[0].requestLength, 0);
    EXPECT_FALSE(log[0].sessionReused);
  }
}

TEST_F(NginxPeerTest, ReportsASessionResumedOnANewConnection) {
  for (const char* protocols : {"TLSv1.2", "TLSv1.3"}) {
    SCOPED_TRACE(protocols);
    NginxPeer::Options options;
    options.sslProtocols = protocols;
    options.serverLines = NginxPeer::fixedAnswer("/", 200, "ok");
    NginxPeer nginx(options);
    const std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)> share(curl_share_init(),
                                                                       curl_share_cleanup);
    // Only TLS sessions are shared, not connections, so the second request must connect again and
    // can resume the session. The share has to outlive the handles using it, and get() releases
    // its handle before returning.
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    ASSERT_EQ(get(nginx.url() + "/", nginx.caFile(), share.get()).status, 200);
    ASSERT_EQ(get(nginx.url() + "/", nginx.caFile(), share.get()).status, 200);
    ASSERT_EQ(get(nginx.url() + "/", nginx.caFile()).status, 200);  // no share: full handshake

    const std::vector<NginxLogLine> log = nginx.waitForLog(3);
    ASSERT_EQ(log.size(), 3u);
    // The requests ran one after another, so the log lines stand in the same order: a first
    // handshake, a resumed one and a full one without the share.
    EXPECT_FALSE(log[0].sessionReused);
    EXPECT_TRUE(log[1].sessionReused);
    EXPECT_FALSE(log[2].sessionReused);
    EXPECT_NE(log[0].connection, log[1].connection);  // fresh handles: new connections
  }
}

TEST_F(NginxPeerTest, SignsWithAGivenCaAndRefusesOtherTrust) {
  NginxPeer::Options own;
  own.serverLines = NginxPeer::fixedAnswer("/", 200, "ok");
  NginxPeer first(own);
  NginxPeer::Options signedByFirst = own;
  // The key is read from the first peer's folder, so first must still be alive when second is
  // created.
  signedByFirst.signingCa = {first.caFile(), first.runDir() + "/ca.key"};
  NginxPeer second(signedByFirst);

  EXPECT_EQ(second.caFile(), first.caFile());
  EXPECT_EQ(get(second.url() + "/", first.caFile()).status, 200);
  NginxPeer third(own);  // a CA of its own again: not the first one's
  // The peer is running and answers, but its certificate comes from a CA that the given file does
  // not contain, so verification has to fail.
  EXPECT_EQ(get(third.url() + "/", first.caFile()).result, CURLE_PEER_FAILED_VERIFICATION);
}

#ifndef _WIN32
// Linux-only: under Wine the process and its folder are the peer host's, on the Linux side.
TEST_F(NginxPeerTest, StopsItsProcessAndRemovesItsFolder) {
  // Declared outside the inner block so that they survive the peer, whose destructor runs at the
  // end of that block.
  pid_t pid = -1;
  std::string dir;
  int port = 0;
  {
    NginxPeer::Options options;
    NginxPeer nginx(options);
    pid = nginx.pid();
    dir = nginx.runDir();
    port = nginx.port();
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only reports whether the process exists. An exited child that
    // nobody has waited for still counts as existing, so the later check also proves that the peer
    // was reaped.
    EXPECT_EQ(kill(pid, 0), 0);
  }
  EXPECT_NE(kill(pid, 0), 0);  // reaped: the PID is no longer ours
  EXPECT_NE(access(dir.c_str(), F_OK), 0);
  // The connection is refused before any certificate is looked at, so the CA file given here does
  // not matter.
  const Reply reply = get("https://localhost:" + std::to_string(port) + "/", "/dev/null");
  EXPECT_EQ(reply.result, CURLE_COULDNT_CONNECT);
}

#endif  // !_WIN32

}  // namespace
