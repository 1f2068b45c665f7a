// The transport without a network: base URLs, header capture, header safety and the trace mask.
// The wire itself is tested against the test service in transport_wire_test.cpp.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>
#include <string_view>

#include "VantQixRestClient.h"
#include "transport/debug_trace.h"
#include "transport/header_map.h"
#include "transport/proxy_auth.h"
#include "transport/rest_handler.h"

namespace {

TEST(BuildBaseUrl, Table) {
  struct Case {
    const char* host;
    const char* expected;
  } cases[] = {
      {"service.example", "https://service.example"},
      {"localhost:8443", "https://localhost:8443"},
      {"https://service.example", "https://service.example"},
      {"HTTPS://service.example", "HTTPS://service.example"},
      {"http://service.example:80", "http://service.example:80"},
      {"HtTp://x", "HtTp://x"},
      {"http", "https://http"},
      // Only a scheme makes a URL: a host name that starts with "http" is a host name.
      {"httpx", "https://httpx"},
      {"httpsvc.example:8443", "https://httpsvc.example:8443"},
      {"https.example", "https://https.example"},
      {"http:service.example", "https://http:service.example"},
      {"https:/service.example", "https://https:/service.example"},
      {"http://", "http://"},
      // A host naming another scheme is refused (empty), whatever its case.
      {"ftp://127.0.0.1:1", ""},
      {"FILE:///etc/passwd", ""},
      {"svc.example/x://y", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(vqx::buildBaseUrl(c.host), c.expected) << c.host;
  EXPECT_EQ(vqx::buildBaseUrl(nullptr), "");
}

TEST(KeepStatusLine, KeepsTheLastStatusLineOnly) {
  std::string statusLine = "before";
  for (const char* line :
       {"HTTP/1.1 407 Proxy Authentication Required \t\r\n", "Proxy-Authenticate: Negotiate\r\n",
        "X-Line: HTTP/1.1 200 OK\r\n", "\r\n"}) {
    vqx::keepStatusLine(line, statusLine);
  }
  EXPECT_EQ(statusLine, "HTTP/1.1 407 Proxy Authentication Required");
  vqx::keepStatusLine("HTTP/2 200\r\n", statusLine);
  EXPECT_EQ(statusLine, "HTTP/2 200");
}

TEST(NoteProxyChallenge, Table) {
  struct Case {
    std::vector<std::string> values;  // as libcurl hands them: stripped
    int bits;
    std::string realm;
  } cases[] = {
      {{"Negotiate", "NTLM"}, PROXY_AUTH_NEGOTIATE | PROXY_AUTH_NTLM, ""},
      {{"negotiate"}, PROXY_AUTH_NEGOTIATE, ""},
      {{"Basic realm=\"Corp proxy\""}, PROXY_AUTH_BASIC, "\"Corp proxy\""},
      {{"BASIC REALM=\"Up\""}, PROXY_AUTH_BASIC, "\"Up\""},
      {{"Basic realm=\"first\"", "Basic realm=\"second\""}, PROXY_AUTH_BASIC, "\"second\""},
      {{"Basic realm=\"kept\"", "Basic"}, PROXY_AUTH_BASIC, "\"kept\""},
      // Mid-handshake challenges and a Basic challenge without realm add nothing.
      {{"NTLM TlRMTVNTUAACAAAA", "Basic", "Negotiate YIIC", "Digest realm=\"x\""}, 0, ""},
  };
  for (const Case& c : cases) {
    vqx::ProxyAnswer answer;
    for (const std::string& value : c.values) vqx::noteProxyChallenge(value, answer);
    EXPECT_EQ(answer.offeredSchemes, c.bits) << c.values.front();
    EXPECT_EQ(answer.basicRealm, c.realm) << c.values.front();
    EXPECT_EQ(answer.connectStatus, 0);
  }
}

// The CONNECT answers as libcurl hands their lines to the header callback, origin's after.
TEST(ConnectAnswerReader, ReadsOnlyWholeConnectHeads) {
  const std::string refused = "HTTP/1.1 407 Proxy Authentication Required";
  struct Case {
    const char* label;
    bool tunnel;
    std::vector<std::string> lines;
    int status;
    int bits;
    std::string realm;
    bool inBody;
  } cases[] = {
      {"handshake, then the origin's own 407",
       true,
       {refused + "\r\n", "Proxy-Authenticate: NTLM\r\n", "Content-Length: 5\r\n", "\r\n",
        "HTTP/1.1 200 Connection established\r\n", "\r\n", "HTTP/1.1 407 Origin\r\n",
        "Proxy-Authenticate: Negotiate\r\n", "\r\n"},
       200,
       PROXY_AUTH_NTLM,
       "",
       false},
      {"refusal with its body under way",
       true,
       {refused + "\r\n", "proxy-authenticate:  Basic realm=\"r\" \r\n", "\r\n"},
       407,
       PROXY_AUTH_BASIC,
       "\"r\"",
       true},
      {"head never ended",
       true,
       {refused + "\r\n", "Proxy-Authenticate: NTLM\r\n"},
       0,
       PROXY_AUTH_NTLM,
       "",
       false},
      {"no tunnel: no line is the proxy's",
       false,
       {refused + "\r\n", "Proxy-Authenticate: NTLM\r\n", "\r\n"},
       0,
       0,
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vqx::ConnectAnswerReader reader(c.tunnel);
    for (const std::string& line : c.lines) reader.onLine(line);
    const vqx::ProxyAnswer answer = reader.answer(refused);
    EXPECT_EQ(answer.connectStatus, c.status);
    EXPECT_EQ(answer.offeredSchemes, c.bits);
    EXPECT_EQ(answer.basicRealm, c.realm);
    EXPECT_EQ(answer.statusLine, c.status == 407 ? refused : "");
    EXPECT_EQ(reader.inRefusalBody(), c.inBody);
  }
}

TEST(HeadersAreWireSafe, RefusesLineBreaksNulAndBadNames) {
  struct Case {
    vqx::HeaderMap headers;
    bool safe;
  } cases[] = {
      {{{"Authorization", "Bearer abc"}, {"x-tolm-domain-id", ""}}, true},
      {{{"Authorization", "Bearer abc\r\nX-Injected: 1"}}, false},
      {{{"x-tolm-customer-id", "c\n"}}, false},
      {{{"x-tolm-customer-id", std::string_view("c\0d", 3)}}, false},
      {{{"Bad\rName", "v"}}, false},
      {{{"Bad:Name", "v"}}, false},
      {{{"", "v"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vqx::headersAreWireSafe(c.headers), c.safe) << c.headers.begin()->second;
  }
}

TEST(MaskTraceText, CredentialsAndTokensAreMasked) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Authorization: Bearer secret-token\r\n", "Authorization: ********\r\n"},
      {"authorization:secret\r\n", "authorization: ********\r\n"},
      {"Proxy-Authorization: NTLM TlRMTVNTUAAB\r\n", "Proxy-Authorization: ********\r\n"},
      {"GET /auth?refresh_token=abc.def HTTP/1.1\r\n",
       "GET /auth?refresh_token=******** HTTP/1.1\r\n"},
      {"Accept: application/json\r\n", "Accept: application/json\r\n"},
      // Any name that suggests a credential, in any case; values of other headers stay.
      {"X-Authorization-Hint: hidden\r\n", "X-Authorization-Hint: ********\r\n"},
      {"Cookie: a=1; b=2\r\n", "Cookie: ********\r\n"},
      {"set-cookie: id=s3cr3t; Path=/\r\n", "set-cookie: ********\r\n"},
      {"X-API-KEY: k\r\nX-Auth-Token: t\r\nClient-Secret: c\r\nX-Password: p\r\n",
       "X-API-KEY: ********\r\nX-Auth-Token: ********\r\nClient-Secret: ********\r\n"
       "X-Password: ********\r\n"},
      {"Host: localhost:8443\r\n", "Host: localhost:8443\r\n"},
      {"x-tolm-customer-id: cust\r\n", "x-tolm-customer-id: cust\r\n"},
      // Challenges name the schemes a peer offers and hold no credential of the user.
      {"Proxy-Authenticate: Basic realm=\"x\"\r\n", "Proxy-Authenticate: Basic realm=\"x\"\r\n"},
      {"WWW-Authenticate: Negotiate\r\n", "WWW-Authenticate: Negotiate\r\n"},
      // A request line through a proxy has a colon, but no header name before it.
      {"GET http://h:80/a HTTP/1.1\r\n", "GET http://h:80/a HTTP/1.1\r\n"},
      // libcurl's text lines for the headers of an HTTP/2 stream.
      {"h2h3 [authorization: Bearer abc]\n", "h2h3 [authorization: ********]\n"},
      {"h2h3 [cookie: a=1]\n", "h2h3 [cookie: ********]\n"},
      {"h2h3 [x-api-key: k]\n", "h2h3 [x-api-key: ********]\n"},
      {"h2h3 [accept: application/json]\n", "h2h3 [accept: application/json]\n"},
      {"h2h3 [:path: /auth?refresh_token=abc]\n", "h2h3 [:path: /auth?refresh_token=********]\n"},
      {"GET /a HTTP/1.1\r\nAuthorization: s1\r\nHost: h\r\nProxy-Authorization: Basic s2\r\n\r\n",
       "GET /a HTTP/1.1\r\nAuthorization: ********\r\nHost: h\r\nProxy-Authorization: "
       "********\r\n\r\n"},
      // Everything up to the blank goes: a second parameter could hold token text too.
      {"GET /r?refresh_token=a&x=b HTTP/1.1\r\n", "GET /r?refresh_token=******** HTTP/1.1\r\n"},
      {"* Issue request: '/r?refresh_token=tok'\n",
       "* Issue request: '/r?refresh_token=********'\n"},
      // Query parameters by their name, wherever they stand; the ones before stay readable.
      {"POST /x?access_token=abc HTTP/1.1\r\n", "POST /x?access_token=******** HTTP/1.1\r\n"},
      {"GET /x?page=2&API_KEY=k&sort=a HTTP/1.1\r\n",
       "GET /x?page=2&API_KEY=******** HTTP/1.1\r\n"},
      {"GET /x?X-Amz-Signature=s HTTP/1.1\r\n", "GET /x?X-Amz-Signature=******** HTTP/1.1\r\n"},
      {"GET /x?client_secret=s&password=p HTTP/1.1\r\n",
       "GET /x?client_secret=******** HTTP/1.1\r\n"},
      {"h2h3 [:path: /x?id=1&session_token=t]\n", "h2h3 [:path: /x?id=1&session_token=********]\n"},
      {"GET /x?page=2&mode=keys HTTP/1.1\r\n", "GET /x?page=2&mode=keys HTTP/1.1\r\n"},
      {"GET /x?authorize HTTP/1.1\r\n", "GET /x?authorize HTTP/1.1\r\n"},
      {"X-Signature: abc\r\n", "X-Signature: ********\r\n"},
      {"h2h3 [x-signature: abc]\n", "h2h3 [x-signature: ********]\n"},
      // The request id that support staff look up in the service's logs.
      {"x-tolm-session-id: AbCd0123+/==\r\n", "x-tolm-session-id: AbCd0123+/==\r\n"},
      {"h2h3 [x-tolm-session-id: AbCd0123]\n", "h2h3 [x-tolm-session-id: AbCd0123]\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(vqx::maskTraceText(c.in), c.out) << c.in;
}

// Protocol words are ASCII and compared as such: in a Turkish locale tolower('I') is 'I' and
// toupper('i') is 'i', so a compare through the C library would miss every name with an I.
TEST(ProtocolWords, CompareTheSameUnderATurkishLocale) {
#ifdef _WIN32
  const char* turkish = "Turkish_Turkey.1254";  // the C runtime's name for it
#else
  const char* turkish = "tr_TR.UTF-8";
#endif
  const std::string before = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, turkish), nullptr)
      << "the " << turkish << " locale is missing (scripts/install-deps.sh generates it)";
  // Called through a pointer: the compiler knows tolower of the "C" locale and would fold it.
  int (*volatile lower)(int) = &std::tolower;
#ifdef _WIN32
  // Wine's msvcrt cases 'I' as ASCII in this locale (tests/windows/turkish_tolower.c shows it
  // without the library): there is no trap here to check the library against.
  if (lower('I') == 'i') {
    std::setlocale(LC_ALL, before.c_str());
    GTEST_SKIP() << "this C runtime's Turkish locale cases 'I' as ASCII";
  }
#endif
  ASSERT_NE(lower('I'), 'i') << "not the locale this test is about";

  EXPECT_EQ(vqx::maskTraceText("COOKIE: a=1\r\n"), "COOKIE: ********\r\n");
  EXPECT_EQ(vqx::maskTraceText("PROXY-AUTHENTICATE: NTLM\r\n"), "PROXY-AUTHENTICATE: NTLM\r\n");
  vqx::ProxyAnswer answer;
  vqx::noteProxyChallenge("negotiate", answer);
  vqx::noteProxyChallenge("Basic realm=\"in\"", answer);
  EXPECT_EQ(answer.offeredSchemes, PROXY_AUTH_NEGOTIATE | PROXY_AUTH_BASIC);
  EXPECT_EQ(answer.basicRealm, "\"in\"");
  std::setlocale(LC_ALL, before.c_str());
}

}  // namespace
