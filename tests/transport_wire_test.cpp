// The transport on the wire, against the test service: what a request looks like when it
// arrives, what a response turns into, limits, TLS and the masked trace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "library_env.h"
#include "nginx_peer.h"
#include "one_shot_server.h"
#include "test_helpers.h"
#include "transport/rest_handler.h"
#include "transport/service_config.h"
#include "transport/service_request.h"

namespace {

using vqxtest::Answer;
using vqxtest::RecordedRequest;

// The count is checked with EXPECT, since gtest's ASSERT macros cannot be used in a function that
// returns a value. With nothing recorded it hands back an empty record, so the caller's own checks
// fail instead of front() being called on an empty vector.
RecordedRequest onlyRequest() {
  const std::vector<RecordedRequest> seen = vqxtest::TestService::get().requests();
  EXPECT_EQ(seen.size(), 1u);
  return seen.empty() ? RecordedRequest{} : seen.front();
}

// Builds requests below the C exports, so a test can change the headers, base URL or body before
// sending. Each base URL ends in "/base/", so a resource "thing" has to be scripted as
// "/base/thing".
class TransportWireTest : public vqxtest::LibraryFixture {
 protected:
  // Expects VQX_OK even where the transfer fails: a refused connection also returns VQX_OK here,
  // and its outcome is read from `completed` and `code`. The request is taken by value, so a test
  // can go on using its own copy afterwards, or send it twice.
  vqx::RestResponse send(vqx::ServiceRequest request) {
    vqx::RestResponse response;
    EXPECT_EQ(vqx::sendServiceRequest(std::move(request), response), VQX_OK);
    return response;
  }
  vqx::ServiceRequest request(vqx::HttpMethod method, const std::string& resource,
                              const std::string& body = "") {
    vqx::ServiceRequest r;
    r.method = method;
    r.baseUrl = service().httpsUrl() + "/base/";
    r.resource = resource;
    r.body = body;
    // The session id is drawn here, when the request is built, and not when it is sent. Sending
    // the same request object twice therefore repeats the id unless the test replaces it.
    r.headers = vqx::requestHeaders(vqx::HeaderSet::kService, vqx::freshSessionId(), "cust-1",
                                    "dom-1", "Bearer token-1");
    return r;
  }
};

TEST_F(TransportWireTest, StandardHeadersGoOutInKeyOrderWithTheUserAgent) {
  service().script("/base/thing", vqxtest::json(200, "{}"));
  // Insertion order differs from key order on purpose.
  vqx::ServiceRequest r = request(vqx::HttpMethod::kGet, "thing");
  const vqx::RestResponse response = send(r);
  EXPECT_TRUE(response.completed);
  EXPECT_EQ(response.code, 200);

  const RecordedRequest seen = onlyRequest();
  std::vector<std::string> standard;
  // Walks the names in the order they arrived and keeps those the request itself set, so headers
  // added further down, such as User-Agent, do not disturb the comparison.
  for (const std::string& name : seen.headerNames()) {
    if (r.headers.count(name) != 0) standard.push_back(name);
  }
  // Key order is byte order, in which capitals sort before small letters: "charsets" comes after
  // "Content-Type", although ignoring case would put it first.
  const std::vector<std::string> expected = {
      "Accept",           "Authorization",    "Content-Type", "charsets", "x-tolm-customer-id",
      "x-tolm-domain-id", "x-tolm-session-id"};
  EXPECT_EQ(standard, expected);
  EXPECT_EQ(seen.header("User-Agent"), "QIX-CLIENT-AGENT/1.0");
  EXPECT_EQ(seen.header("Authorization"), "Bearer token-1");
  EXPECT_EQ(seen.header("x-tolm-customer-id"), "cust-1");
  EXPECT_EQ(seen.header("charsets"), "utf-8");
  EXPECT_EQ(seen.header("x-tolm-session-id"), r.headers["x-tolm-session-id"]);
  EXPECT_EQ(seen.target, "/base/thing");
  EXPECT_FALSE(seen.hasHeader("Accept-Encoding")) << "no content encoding is asked for";
}

TEST_F(TransportWireTest, EmptyHeaderValuesAreNotSentAndSessionIdsAreFresh) {
  service().script("/base/", vqxtest::json(200, "{}"));
  vqx::ServiceRequest r = request(vqx::HttpMethod::kGet, "");
  // The last two arguments, domain and authorization, are empty on purpose. Their headers must be
  // absent on the wire, not present with an empty value.
  r.headers = vqx::requestHeaders(vqx::HeaderSet::kService, vqx::freshSessionId(), "cust", "", "");
  send(r);
  // The id is fixed in the header map, so the second send needs a new one put in by hand. What is
  // compared below is two results of freshSessionId().
  r.headers["x-tolm-session-id"] = vqx::freshSessionId();
  send(r);
  const std::vector<RecordedRequest> seen = service().requests();
  // Must be an ASSERT: the lines below index both records.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/base/") << "an empty resource requests exactly the base URL";
  EXPECT_FALSE(seen[0].hasHeader("x-tolm-domain-id"));
  EXPECT_FALSE(seen[0].hasHeader("Authorization"));
  EXPECT_NE(seen[0].header("x-tolm-session-id"), seen[1].header("x-tolm-session-id"));
}

TEST_F(TransportWireTest, MethodsAndBodiesArriveExactly) {
  // Three MiB and 17 bytes, so the size is no multiple of a round buffer size. The bytes run 0, 7,
  // 14 and so on modulo 251 and repeat only every 251 bytes, so a lost, doubled or swapped
  // power-of-two block changes the content. The very first byte is NUL, which would end the body
  // at once if it were handled as a C string.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  struct Case {
    vqx::HttpMethod method;
    const char* wireMethod;
    std::string body;
  } cases[] = {
      {vqx::HttpMethod::kGet, "GET", ""},   {vqx::HttpMethod::kPost, "POST", "{\"a\":1}\n"},
      {vqx::HttpMethod::kPost, "POST", ""}, {vqx::HttpMethod::kPut, "PUT", "small put body"},
      {vqx::HttpMethod::kPut, "PUT", big},  {vqx::HttpMethod::kDelete, "DELETE", ""},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty record, because onlyRequest() below accepts exactly one
    // request.
    service().reset();
    service().script("/base/item", vqxtest::json(200, "{\"ok\":true}"));
    const vqx::RestResponse response = send(request(c.method, "item", c.body));
    EXPECT_EQ(response.code, 200) << c.wireMethod;
    EXPECT_EQ(response.body, "{\"ok\":true}");
    const RecordedRequest seen = onlyRequest();
    EXPECT_EQ(seen.method, c.wireMethod);
    EXPECT_EQ(seen.body.size(), c.body.size()) << c.wireMethod;
    // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, so that a mismatch does not print
    // megabytes of binary data. The size check before it already tells a cut body from a changed
    // one.
    EXPECT_TRUE(seen.body == c.body) << c.wireMethod << ": body bytes differ";
    // A POST without a body has to say so: for the empty case the expected header value is "0",
    // not a missing header.
    if (c.method == vqx::HttpMethod::kPost) {
      EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

// Against a server that never sends "100 Continue", as many do not: libcurl would wait a round
// trip, or its whole second here, before every PUT body and every POST body over 1 MiB.
TEST_F(TransportWireTest, BodiesFollowTheHeadWithoutWaitingForContinue) {
  // The sizes lie on both sides of the 1 MiB mark: a PUT of 2 KiB would already trigger the wait,
  // a POST only above the mark, hence its 2 MiB.
  const struct {
    vqx::HttpMethod method;
    const char* wireMethod;
    std::size_t size;
  } cases[] = {
      {vqx::HttpMethod::kPut, "PUT", 2048},
      {vqx::HttpMethod::kPost, "POST", 2u * 1024 * 1024},
      {vqx::HttpMethod::kPut, "PUT", 2u * 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.wireMethod) + " " + std::to_string(c.size));
    std::string body(c.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    vqxtest::OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_GT(server.port(), 0);
    vqx::ServiceRequest r = request(c.method, "upload", body);
    // Only the server changes. The "/base/" path is kept, so the request line still reads
    // "/base/upload".
    r.baseUrl = server.url("/base/");
    const vqx::RestResponse response = send(std::move(r));
    EXPECT_EQ(response.code, 200);
    const std::string head = server.requestHead();
    // rfind with position 0 can match only at the very start, so this is a "starts with" check on
    // the request line.
    EXPECT_EQ(head.rfind(std::string(c.wireMethod) + " /base/upload HTTP/1.1\r\n", 0), 0u) << head;
    // Header names may arrive in any case, so the head is lowered first. The line break in the
    // search text ties the match to the start of a header line, so "expect:" inside a value does
    // not count.
    EXPECT_EQ(vqxtest::asciiLower(head).find("\r\nexpect:"), std::string::npos) << head;
    EXPECT_TRUE(server.requestBody() == body) << "body bytes differ";
    // Half of the second libcurl would wait: a wait for "100 Continue" fails the test, while a
    // slow machine still has room.
    EXPECT_LT(server.bodyDelay(), std::chrono::milliseconds(500));
  }
}

// The origin's own challenge is no proxy's answer: nothing of it reaches the proxy fields.
TEST_F(TransportWireTest, ResponsesAreCapturedAsTheyCame) {
  Answer answer = vqxtest::json(500, "{\"message\":\"boom\"}");
  answer.headers.push_back({"Proxy-Authenticate", "Negotiate"});
  answer.headers.push_back({"Proxy-Authenticate", "Basic realm=\"origin\""});
  service().script("/base/fail", answer);
  const vqx::RestResponse response = send(request(vqx::HttpMethod::kGet, "fail"));
  // `completed` speaks of the transfer, not of the status: a 500 that arrived whole is a completed
  // response.
  EXPECT_TRUE(response.completed);
  EXPECT_EQ(response.code, 500);
  EXPECT_EQ(response.body, "{\"message\":\"boom\"}");
  EXPECT_EQ(response.proxy.connectStatus, 0);
  EXPECT_EQ(response.proxy.offeredSchemes, 0);
  EXPECT_EQ(response.proxy.basicRealm, "");
  EXPECT_EQ(response.proxy.statusLine, "");
}

// An error answer whose body nests past the parser's limit is still the service's answer:
// the export reports it, with the members read before the limit.
TEST_F(TransportWireTest, ErrorAnswerNestedTooDeepIsReportedWithWhatWasRead) {
  // The readable members stand before "x", so they have been read by the time the 1500 nested
  // arrays exceed the parser's depth. Behind "x" they would be lost.
  const std::string body = R"({"code":7,"status":503,"message":"busy","x":)" +
                           std::string(1500, '[') + std::string(1500, ']') + "}";
  service().script("/r3_zul/status", vqxtest::json(503, body));
  RestErrorInfo info = vqxtest::patternedErrorRecord();
  EXPECT_EQ(getQIXCloudRestAPIStatus(service().host().c_str(), &info), VQX_E_HTTP);
  EXPECT_EQ(info.status, 503);
  // The raw body is copied into a field of fixed size, and a longer one is cut to the size of the
  // field less two characters. substr leaves a shorter body whole, so the check holds for either
  // length.
  EXPECT_EQ(std::string(info.message), body.substr(0, sizeof info.message - 2));
  EXPECT_EQ(info.apiError.code, 7);
  EXPECT_EQ(info.apiError.status, 503);
  EXPECT_STREQ(info.apiError.message, "busy");
  // The body has no such member, and the field must then read as an empty string.
  EXPECT_STREQ(info.apiError.developerMessage, "");
}

TEST_F(TransportWireTest, RedirectsAreNotFollowedAndBodiesNotDecoded) {
  Answer redirect;
  redirect.status = 302;
  // The target is the test service itself, so a redirect that was followed would show up as a
  // third request in the count at the end.
  redirect.headers = {{"Location", service().httpsUrl() + "/elsewhere"}};
  service().script("/base/moved", redirect);
  Answer gzip;
  gzip.headers = {{"Content-Encoding", "gzip"}};
  // The length is given because the fourth byte is NUL, where a plain C string would end. It
  // counts 4 escaped bytes, 16 characters of text and the literal's closing NUL, 21 in all. The
  // data is not valid gzip, so any attempt to decode it could not give back these same bytes.
  gzip.body = std::string("\x1f\x8b\x08\x00 not really gzip", 21);
  service().script("/base/gz", gzip);

  const vqx::RestResponse moved = send(request(vqx::HttpMethod::kGet, "moved"));
  EXPECT_EQ(moved.code, 302);
  const vqx::RestResponse packed = send(request(vqx::HttpMethod::kGet, "gz"));
  EXPECT_EQ(packed.code, 200);
  EXPECT_EQ(packed.body, gzip.body);
  EXPECT_EQ(service().requests().size(), 2u) << "the redirect's target was not requested";
}

TEST_F(TransportWireTest, TransferFailuresCarryLibcurlCodeAndText) {
  vqx::ServiceRequest refused = request(vqx::HttpMethod::kGet, "x");
  // A loopback port without a listener refuses at once, so the test needs neither a timeout nor a
  // network. Plain http keeps TLS out of the result.
  refused.baseUrl = "http://127.0.0.1:" + std::to_string(vqxtest::freeLoopbackPort()) + "/";
  const vqx::RestResponse response = send(refused);
  EXPECT_FALSE(response.completed);
  // 7 is CURLE_COULDNT_CONNECT. When a transfer fails, `code` holds libcurl's code in place of an
  // HTTP status and `body` holds libcurl's text for it.
  EXPECT_EQ(response.code, 7);
  EXPECT_EQ(response.body, "Couldn't connect to server");
  EXPECT_EQ(response.proxy.connectStatus, 0);

  Answer dropped = vqxtest::json(200, std::string(4000, 'd'));
  dropped.dropMidBody = true;
  service().script("/base/drop", dropped);
  const vqx::RestResponse cut = send(request(vqx::HttpMethod::kGet, "drop"));
  EXPECT_FALSE(cut.completed);
  // The exact code is left open, since a connection cut in mid-body can be reported in more than
  // one way. What must hold is that the text belongs to the code and that none of the 4000 bytes
  // received so far is left in the body.
  EXPECT_EQ(cut.body, curl_easy_strerror(static_cast<CURLcode>(cut.code)))
      << "a partial body is dropped";
}

TEST_F(TransportWireTest, TimeLimitEndsTheTransferAfterOneAttempt) {
  Answer slow = vqxtest::json(200, "{}");
  // Twice the limit of two seconds set below, so the answer cannot arrive in time.
  slow.delaySeconds = 4;
  service().script("/base/slow", slow);
  const std::string url = service().httpsUrl() + "/base/";
  // The handler is used directly so that the test can set its own short deadline.
  vqx::RestHandler handler(
      url, vqx::configuredTransfer(url, vqx::Deadline::after(std::chrono::seconds(2))));
  const vqx::RestResponse response = handler.httpGet("slow");
  EXPECT_EQ(response.code, 28);
  EXPECT_EQ(response.body, "Timeout was reached");
  // A second request here would mean that the timeout was followed by another try.
  EXPECT_EQ(service().requests().size(), 1u);
}

TEST_F(TransportWireTest, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  // Three shapes of the same danger: a break that starts a further header, a bare LF at the very
  // end and a lone CR. Each would let a value end its header line early.
  for (const char* bad : {"Bearer a\r\nX-Evil: 1", "c\n", "\r"}) {
    vqx::ServiceRequest r = request(vqx::HttpMethod::kGet, "x");
    r.headers["Authorization"] = bad;
    vqx::RestResponse response;
    // Called without the send() helper, which expects VQX_OK. The refusal is a return code here,
    // not a failed transfer in the response.
    EXPECT_EQ(vqx::sendServiceRequest(std::move(r), response), VQX_E_INVALID_ARG);
  }
  EXPECT_TRUE(service().requests().empty());
}

// Options built without configuredTransfer carry a TLS binding taken neither way: the transfer
// must fail on a trust of none (77), not go on with libcurl's built-in bundle and folder.
TEST_F(TransportWireTest, AnUntakenTlsBindingTrustsNothing) {
  // The path is scripted so that a transfer that did trust the service would come back as a
  // completed 200 and fail the checks plainly.
  service().script("/base/x", vqxtest::json(200, "{}"));
  vqx::TransferOptions options;
  options.deadline = vqx::Deadline::after(std::chrono::seconds(5));
  vqx::RestHandler handler(service().httpsUrl() + "/base/", std::move(options));
  const vqx::RestResponse response = handler.httpGet("x");
  EXPECT_FALSE(response.completed);
  EXPECT_EQ(response.code, 77) << "CURLE_SSL_CACERT_BADFILE";
  // The trust fails before the TLS connection stands, so no request, and with it no header, has
  // left the client.
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(TransportWireTest, OnlyHttpAndHttpsAreSpoken) {
  // Goes straight to the handler, because the exports already refuse such a host when they build
  // the URL. This checks the barrier behind that one: libcurl itself must not open a local file.
  vqx::RestHandler handler("file:///etc/",
                           vqx::configuredTransfer("file:///etc/", vqx::Deadline()));
  const vqx::RestResponse response = handler.httpGet("hostname");
  EXPECT_FALSE(response.completed);
  EXPECT_EQ(response.code, 1) << "CURLE_UNSUPPORTED_PROTOCOL";
}

// A host that names another scheme would become "https://ftp://...", whose host "ftp" libcurl
// would look up: refused before anything is sent or resolved, by every export that builds a
// URL from a host. A host with a port, or with a scheme of the web in any case, stays usable.
TEST_F(TransportWireTest, HostsOfOtherSchemesAreRefusedBeforeAnythingIsSent) {
  service().script("/r3_zul/status", vqxtest::json(200, "{}"));
  const std::string port = std::to_string(service().port("https"));
  // `status` is the return code expected of the status check. The refused hosts are then tried on
  // the other two exports as well.
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"ftp://127.0.0.1:1", VQX_E_INVALID_ARG},
      {"FILE:///etc/passwd", VQX_E_INVALID_ARG},
      {"ldap://localhost:" + port, VQX_E_INVALID_ARG},
      {"Gopher://localhost:" + port + "/x", VQX_E_INVALID_ARG},
      {"localhost:" + port, VQX_OK},
      {"HTTPS://localhost:" + port, VQX_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    service().reset();
    service().script("/r3_zul/status", vqxtest::json(200, "{}"));
    RestErrorInfo info{};
    EXPECT_EQ(getQIXCloudRestAPIStatus(c.host.c_str(), &info), c.status) << info.message;
    if (c.status == VQX_OK) {
      EXPECT_EQ(service().requests().size(), 1u);
      continue;
    }
    ClientVersion version{};
    EXPECT_EQ(getClientVersion(c.host.c_str(), &version, &info), VQX_E_INVALID_ARG);
    ClientSettings settings{};
    EXPECT_EQ(getClientSettingsWithVersion(c.host.c_str(), "c", "d", "auth", 3, 1, 0, 0, &settings,
                                           &info),
              VQX_E_INVALID_ARG);
    // One check for all three exports: none of them may have sent anything before refusing the
    // host.
    EXPECT_TRUE(service().requests().empty());
  }
}

TEST_F(TransportWireTest, EnvironmentProxyVariablesAreNotUsed) {
  // Only setProxySettings chooses a proxy: with none in force a request goes direct, even when
  // the environment names a proxy (here one that nobody answers on).
  service().script("/base/direct", vqxtest::json(200, "{}"));
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(vqxtest::freeLoopbackPort());
  // libcurl reads these names by itself when no proxy option is set. HTTP_PROXY in capitals is
  // left out because libcurl ignores that spelling.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy"}) {
    vqxtest::setEnvironment(name, deadProxy);
  }
  const vqx::RestResponse response = send(request(vqx::HttpMethod::kGet, "direct"));
  // Cleared before the checks, because the environment belongs to the whole process and later
  // tests would inherit the dead proxy.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy"}) {
    vqxtest::unsetEnvironment(name);
  }
  EXPECT_TRUE(response.completed) << response.code << " " << response.body;
  EXPECT_EQ(response.code, 200);
}

TEST_F(TransportWireTest, TraceAtLevelSevenMasksCredentialsAndWritesNoBody) {
  service().script("/base/t", vqxtest::json(200, "{\"answer\":\"RESPONSE-BODY-TEXT\"}"));
  // Together with the header set below and the scripted answer, this puts a secret in each place
  // the trace could show one: the URL, the request body, a request header and the response body.
  vqx::ServiceRequest r = request(vqx::HttpMethod::kPost, "t?refresh_token=TOKEN-IN-URL",
                                  "{\"password\":\"BODY-SECRET\"}");
  r.headers["Authorization"] = "Bearer AUTH-SECRET";

  setDebugLevel(6);
  EXPECT_EQ(vqxtest::captureStderr([&] { send(r); }), "") << "levels other than 7 write nothing";

  setDebugLevel(7);
  const std::string trace = vqxtest::captureStderr([&] { send(r); });
  setDebugLevel(0);
  // These two checks keep the search for secrets honest: an empty trace would contain no secret
  // either.
  EXPECT_NE(trace.find("> POST /base/t?refresh_token=********"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Authorization: ********"), std::string::npos) << trace;
  for (const char* secret : {"AUTH-SECRET", "TOKEN-IN-URL", "BODY-SECRET", "RESPONSE-BODY"}) {
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " leaked:\n" << trace;
  }
}

// libcurl writes the request headers of an HTTP/2 stream a second time as text lines
// ("h2h3 [name: value]"), and the caller of a generic call may send any header it likes: the
// mask must cover both, and the answer's cookies, on every protocol version.
// The library speaks HTTP/1.1 only, also to a peer that offers HTTP/2 (libcurl could not tell
// an HTTP/2 stream reset from a whole answer); every secret line is masked either way.
TEST_F(TransportWireTest, TraceMasksEverySecretHeaderAndHttp2PeersGetHttp11) {
  const std::vector<std::pair<std::string, std::string>> secretHeaders = {
      {"Authorization", "Bearer A-SECRET-1"},
      {"Cookie", "c=C-SECRET-2"},
      {"X-Api-Key", "K-SECRET-3"},
      {"X-Auth-Token", "T-SECRET-4"},
      {"X-Client-Secret", "S-SECRET-5"},
      {"X-Password", "P-SECRET-6"},
      {"Proxy-Authorization", "Basic PA-SECRET-7"},
      {"X-Signature", "SG-SECRET-11"}};
  // Numbers 1 to 7 and 11 are the request headers above, 8 and 12 travel in the URL, 9 is the
  // answer's cookie and 10 the authorization of the client settings call. "CA-SECRET-10" contains
  // "A-SECRET-1", so a leak of number 10 is reported under both names.
  const std::vector<const char*> leaks = {
      "A-SECRET-1",  "C-SECRET-2", "K-SECRET-3",  "T-SECRET-4",   "S-SECRET-5",   "P-SECRET-6",
      "PA-SECRET-7", "R-SECRET-8", "SC-SECRET-9", "CA-SECRET-10", "SG-SECRET-11", "Q-SECRET-12"};
  std::vector<std::string> lineTexts;
  for (const auto& [name, value] : secretHeaders) lineTexts.push_back(name + ": " + value);
  // The pointers are taken only once lineTexts is complete: adding to it may move its strings and
  // leave earlier pointers dangling. The closing null marks the end of the list for
  // genericRestCall.
  std::vector<const char*> lines;
  for (const std::string& line : lineTexts) lines.push_back(line.c_str());
  lines.push_back(nullptr);

  const std::string answerCookie = "session=SC-SECRET-9";
  vqxtest::NginxPeer::Options h2;
  h2.http2 = true;
  h2.signingCa = vqxtest::NginxPeer::testServiceCa();
  h2.serverLines =
      vqxtest::NginxPeer::fixedAnswer("/generic", 200, "{}", {{"Set-Cookie", answerCookie}}) +
      vqxtest::NginxPeer::fixedAnswer("/r3_zul/v1/zul/core/clientSettings", 200, "{}");
  // Copied after the CA and the answers are set, so both nginx peers differ in nothing but the
  // HTTP/2 switch.
  vqxtest::NginxPeer::Options h11 = h2;
  h11.http2 = false;
  const vqxtest::NginxPeer nginx2(h2);
  const vqxtest::NginxPeer nginx11(h11);
  Answer plain = vqxtest::json(200, "{}");
  plain.headers.emplace_back("Set-Cookie", answerCookie);
  service().script("/generic", plain);
  service().script("/r3_zul/v1/zul/core/clientSettings", vqxtest::json(200, "{}"));

  const struct {
    const char* label;
    std::string host;  // with the scheme
    bool http2;
  } peers[] = {{"nginx, HTTP/2", nginx2.url(), true},
               {"nginx, HTTP/1.1 over TLS", nginx11.url(), false},
               {"test service, plain HTTP/1.1", service().httpUrl(), false}};
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.label);
    // The mask starts at the first parameter with a telling name and runs to the next blank.
    // "page=2" therefore stays readable, while access_token and refresh_token vanish behind one
    // row of stars, as the expected request line below shows.
    const std::string url =
        peer.host + "/generic?page=2&access_token=Q-SECRET-12&refresh_token=R-SECRET-8";
    setDebugLevel(7);
    const std::string trace = vqxtest::captureStderr([&] {
      int32_t status = 0;
      char* body = nullptr;
      EXPECT_EQ(genericRestCall("GET", url.c_str(), lines.data(), "", &status, &body), VQX_OK);
      freeRestCallData(body);
      ClientSettings settings{};
      RestErrorInfo info{};
      EXPECT_EQ(getClientSettings(peer.host.c_str(), "cust", "dom", "Bearer CA-SECRET-10",
                                  &settings, &info),
                VQX_OK)
          << info.status << " " << info.message;
      // The settings hold a buffer allocated by the library, which the caller gives back through
      // the same function as a response body.
      freeRestCallData(settings.htmlHeader);
    });
    setDebugLevel(0);
    for (const char* secret : leaks) {
      EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " leaked:\n" << trace;
    }
    // The session id stays readable: support staff match it against the service's logs.
    EXPECT_EQ(trace.find("session-id: ********"), std::string::npos) << trace;
    // Every peer is spoken to in HTTP/1.1.
    EXPECT_EQ(trace.find("using HTTP/2"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("h2h3"), std::string::npos) << trace;
    if (peer.http2) {
      // The peer offers h2; the library's ALPN offer holds HTTP/1.1 alone.
      EXPECT_NE(trace.find("ALPN: offers http/1.1"), std::string::npos) << trace;
      // Only the peer that offers HTTP/2 can show that the client does not ask for it; without
      // this pair of checks a peer lacking h2 would look the same.
      EXPECT_EQ(trace.find("ALPN: offers h2"), std::string::npos) << trace;
    }
    // The lines are there, masked: the test looked where the values would have been.
    EXPECT_NE(trace.find("> GET /generic?page=2&access_token=******** HTTP/1.1"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("X-Signature: ********"), std::string::npos) << trace;
    EXPECT_NE(trace.find("x-tolm-session-id: "), std::string::npos) << trace;
    EXPECT_NE(trace.find("Cookie: ********"), std::string::npos) << trace;
    // "<" marks lines received from the peer, so this finds the masked cookie of the answer and
    // not the one sent in the request.
    EXPECT_NE(trace.find("< Set-Cookie: ********"), std::string::npos) << trace;
  }
}

// The status check is the first export that runs the whole road.
class StatusCheckTest : public vqxtest::LibraryFixture {
 protected:
  // Fills the record with a pattern, so that an int nobody wrote reads 0x5a5a5a5a. The first
  // character of each text field is then set to NUL, which lets the tests print and compare those
  // fields as empty strings.
  static RestErrorInfo untouched() {
    RestErrorInfo info;
    std::memset(&info, 0x5a, sizeof info);
    info.message[0] = info.requestId[0] = info.apiError.message[0] = '\0';
    info.apiError.developerMessage[0] = '\0';
    return info;
  }
  // Compares raw bytes, so a write behind the leading NUL of a text field is noticed too, which a
  // string comparison would miss.
  static bool same(const RestErrorInfo& a, const RestErrorInfo& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
  const std::string statusPath = "/r3_zul/status";
};

TEST_F(StatusCheckTest, AnswersTable) {
  // Only 200 counts as success, and then the record stays untouched and the body is not judged,
  // even if it is no JSON. For other statuses `status` is written. An empty body leaves apiError
  // alone, as with 204, while a body that gives no code sets it to -1, as with the HTML page and
  // "{}".
  struct Case {
    Answer answer;
    int result;
    int status;
    int apiCode;  // 0x5a5a5a5a: left untouched
    const char* message;
  } cases[] = {
      {vqxtest::json(200, "not even json"), VQX_OK, 0x5a5a5a5a, 0x5a5a5a5a, ""},
      {Answer{204, {}, "", 0, 0, false, false}, VQX_E_HTTP, 204, 0x5a5a5a5a, ""},
      {vqxtest::json(503, R"({"code":7,"status":503,"message":"down"})"), VQX_E_HTTP, 503, 7,
       R"({"code":7,"status":503,"message":"down"})"},
      {Answer{500, {}, "<html>oops</html>", 0, 0, false, false}, VQX_E_HTTP, 500, -1,
       "<html>oops</html>"},
      {vqxtest::json(201, "{}"), VQX_E_HTTP, 201, -1, "{}"},
  };
  for (const Case& c : cases) {
    service().reset();
    service().script(statusPath, c.answer);
    // A new pattern for each case, or values written by the case before would pass for untouched
    // ones.
    RestErrorInfo info = untouched();
    EXPECT_EQ(getQIXCloudRestAPIStatus(service().host().c_str(), &info), c.result)
        << c.answer.status;
    EXPECT_EQ(info.status, c.status) << c.answer.status;
    EXPECT_EQ(info.apiError.code, c.apiCode) << c.answer.status;
    EXPECT_STREQ(info.message, c.message);
    EXPECT_EQ(info.requestId[0], '\0') << "the status check never writes a request id";

    const RecordedRequest seen = onlyRequest();
    EXPECT_EQ(seen.listener, "https") << "a bare host is requested over https";
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, statusPath);
    // The status check needs no login, so neither credentials nor a session id may go out with it.
    EXPECT_FALSE(seen.hasHeader("Authorization"));
    EXPECT_FALSE(seen.hasHeader("x-tolm-session-id"));
    EXPECT_EQ(seen.header("User-Agent"), "QIX-CLIENT-AGENT/1.0");
  }
}

TEST_F(StatusCheckTest, WholeHttpUrlIsUsedUnchanged) {
  service().script(statusPath, vqxtest::json(200, "{}"));
  RestErrorInfo info = untouched();
  EXPECT_EQ(getQIXCloudRestAPIStatus(service().httpUrl().c_str(), &info), VQX_OK);
  // The listener's name shows that the scheme given by the caller was kept and not raised to
  // https.
  EXPECT_EQ(onlyRequest().listener, "http");
}

TEST_F(StatusCheckTest, InvalidArgumentsTouchNothingAndSendNothing) {
  RestErrorInfo info = untouched();
  // Taken before the calls, as the reference for the byte comparison at the end.
  const RestErrorInfo before = info;
  EXPECT_EQ(getQIXCloudRestAPIStatus("", &info), VQX_E_INVALID_ARG);
  EXPECT_EQ(getQIXCloudRestAPIStatus(nullptr, &info), VQX_E_INVALID_ARG);
  EXPECT_EQ(getQIXCloudRestAPIStatus(service().host().c_str(), nullptr), VQX_E_INVALID_ARG);
  EXPECT_TRUE(same(info, before));
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(StatusCheckTest, UnreachableHostIsATransferFailure) {
  RestErrorInfo info = untouched();
  const std::string host = "127.0.0.1:" + std::to_string(vqxtest::freeLoopbackPort());
  EXPECT_EQ(getQIXCloudRestAPIStatus(host.c_str(), &info), VQX_E_TRANSFER);
  // For VQX_E_TRANSFER the status field carries libcurl's code, not an HTTP status. There was no
  // answer to parse, so apiError must keep its pattern.
  EXPECT_EQ(info.status, 7);
  EXPECT_STREQ(info.message, "Couldn't connect to server");
  EXPECT_EQ(info.apiError.code, 0x5a5a5a5a);
  EXPECT_EQ(info.apiError.status, 0x5a5a5a5a);
}

TEST_F(StatusCheckTest, TlsTable) {
  service().script(statusPath, vqxtest::json(200, "{}"));
  // The order of the rows matters, because the configuration outlasts a call: the last two rows
  // run after the ones with CONFIG_NO_TLS_VERIFY and show that nothing of that flag stays behind.
  struct Case {
    const char* listener;
    int flags;
    int result;
  } cases[] = {
      {"https", 0, VQX_OK},
      {"https_other_ca", 0, VQX_E_TRANSFER},
      {"https_wrong_host", 0, VQX_E_TRANSFER},
      {"https_tls11", 0, VQX_E_TRANSFER},
      {"https_other_ca", CONFIG_NO_TLS_VERIFY, VQX_OK},
      {"https_wrong_host", CONFIG_NO_TLS_VERIFY, VQX_OK},
      {"https", 0, VQX_OK},  // clearing the flag turns verification back on
      {"https_wrong_host", 0, VQX_E_TRANSFER},
  };
  for (const Case& c : cases) {
    // A missing listener fails the test but not the loop, so the remaining rows still run.
    if (!service().hasListener(c.listener)) {
      ADD_FAILURE() << "the test service offers no " << c.listener << " listener";
      continue;
    }
    setConfiguration(service().caFile().c_str(), nullptr, nullptr, nullptr, c.flags);
    const std::string host = "localhost:" + std::to_string(service().port(c.listener));
    RestErrorInfo info = untouched();
    EXPECT_EQ(getQIXCloudRestAPIStatus(host.c_str(), &info), c.result)
        << c.listener << " flags " << c.flags << ": " << info.status << " " << info.message;
    if (c.result == VQX_E_TRANSFER) {
      // The causes differ from row to row, and so may libcurl's codes. The range only makes sure
      // that the number is a libcurl code and not an HTTP status, which starts at 100.
      EXPECT_GT(info.status, 0);
      EXPECT_LT(info.status, 100);
    }
  }
}

// A host name is no URL because it starts with "http": it must go out over TLS like any other.
TEST_F(StatusCheckTest, HostNameStartingWithHttpGoesOutOverTls) {
  service().script(statusPath, vqxtest::json(200, "{}"));
  // Names under "localhost" are reserved for the loopback address, so this host reaches the test
  // service although it begins with "http".
  const std::string host = "httpsvc.localhost:" + std::to_string(service().port("https"));
  RestErrorInfo info = untouched();
  EXPECT_EQ(getQIXCloudRestAPIStatus(host.c_str(), &info), VQX_OK)
      << info.status << " " << info.message;
  const RecordedRequest seen = onlyRequest();
  EXPECT_EQ(seen.listener, "https");
  // The whole name arrives, port included, so no part of it was taken for a scheme.
  EXPECT_EQ(seen.header("Host"), host);
}

// The caller's CA file is the only trust anchor: libcurl's own CA folder is not read. The
// certificates come from the library's store of that file, so libcurl names no CA file of its
// own; a CA folder in force would show as "CApath: /...".
TEST_F(StatusCheckTest, TrustsTheConfiguredCaFileOnly) {
  service().script(statusPath, vqxtest::json(200, "{}"));
  setDebugLevel(7);
  RestErrorInfo info = untouched();
  // Starts at a value the test does not accept, so that only a call that really ran can make it
  // pass.
  int result = VQX_E_HTTP;
  const std::string trace = vqxtest::captureStderr(
      [&] { result = getQIXCloudRestAPIStatus(service().host().c_str(), &info); });
  setDebugLevel(0);
  EXPECT_EQ(result, VQX_OK) << info.status << " " << info.message;
  // Shows that the certificate was checked at all. A result of VQX_OK alone would also come from a
  // connection with verification switched off.
  EXPECT_NE(trace.find("SSL certificate verify ok."), std::string::npos) << trace;
  EXPECT_EQ(trace.find("CApath: /"), std::string::npos) << trace;
}

TEST_F(StatusCheckTest, DefaultCaBundleIsLookedUpInTheWorkingDirectory) {
  service().script(statusPath, vqxtest::json(200, "{}"));
  // A relative name, so the file is looked for in whatever folder is current when the call is
  // made.
  setConfiguration("cacert.pem", nullptr, nullptr, nullptr, 0);
  namespace fs = std::filesystem;
  const fs::path previous = fs::current_path();
  const fs::path folder = vqxtest::makeTemporaryFolder("vqx-cwd");
  // Must come before the change of folder: leaving the test here still finds the process in its
  // old working directory.
  ASSERT_FALSE(folder.empty());
  fs::current_path(folder);

  RestErrorInfo info = untouched();
  const int without = getQIXCloudRestAPIStatus(service().host().c_str(), &info);
  // Kept aside, because the second call is given the same record.
  const int withoutStatus = info.status;
  {
    // The inner block closes both streams, so the copy is fully written before the next call reads
    // it.
    std::ifstream ca(service().caFile(), std::ios::binary);
    std::ofstream copy("cacert.pem", std::ios::binary);
    copy << ca.rdbuf();
  }
  // The same configuration now succeeds, so the earlier failure to find the file must not have
  // been remembered.
  const int with = getQIXCloudRestAPIStatus(service().host().c_str(), &info);
  // Goes back before the folder is removed and before the results are checked, since later tests
  // share the working directory and some systems refuse to delete a current folder.
  fs::current_path(previous);
  std::error_code ignored;
  fs::remove_all(folder, ignored);

  EXPECT_EQ(without, VQX_E_TRANSFER);
  EXPECT_EQ(withoutStatus, 77) << "CURLE_SSL_CACERT_BADFILE: no cacert.pem here yet";
  EXPECT_EQ(with, VQX_OK);
}

TEST_F(StatusCheckTest, SilentServerTimesOutAfterFifteenSecondsWithOneAttempt) {
  Answer silent = vqxtest::json(200, "{}");
  // Has to stay above the time limit built into the status check, which takes none from its
  // caller. With a shorter delay the scripted 200 would arrive and the call would return VQX_OK.
  silent.delaySeconds = 20;
  service().script(statusPath, silent);
  RestErrorInfo info = untouched();
  EXPECT_EQ(getQIXCloudRestAPIStatus(service().host().c_str(), &info), VQX_E_TRANSFER);
  EXPECT_EQ(info.status, 28);
  EXPECT_STREQ(info.message, "Timeout was reached");
  // The service recorded the request although it never answered in time, so a retry after the
  // timeout would make this two.
  EXPECT_EQ(service().requests().size(), 1u);
}

}  // namespace
