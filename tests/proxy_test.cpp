// Proxy settings and proxy authentication against real proxies on loopback: squid with Basic
// and with Negotiate (a private KDC), an NTLM proxy that checks the password, and proxies
// that refuse whatever they are sent. Each proxy reports what it saw, so the tests count
// attempts at the proxy rather than trusting the library's own account.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VantQixRestClient.h"
#include "library_env.h"
#include "platform/process_lock.h"
#include "proxy_lab.h"
#include "test_helpers.h"
#include "test_service.h"
#include "transport/error_info.h"
#include "transport/proxy_settings.h"
#include "transport/rest_handler.h"
#include "transport/service_config.h"
#include "transport/service_request.h"

namespace {

// The whole call's limit, as a request is given it by default.
const double kCallSeconds = std::chrono::duration<double>(vqx::ServiceRequest().timeLimit).count();

using vqxtest::ProxyEvent;
using vqxtest::ProxyLab;

// An origin nobody listens on: the refusing proxies answer before they would connect.
constexpr const char* kUnreachedOrigin = "localhost:9";
constexpr const char* kStatusPath = "/r3_zul/status";
constexpr const char* kProxyRefusedLine = "HTTP/1.1 407 Proxy Authentication Required";

RestErrorInfo sentinelRecord() {
  RestErrorInfo info;
  std::memset(&info, 0, sizeof info);
  std::strcpy(info.message, "caller's message");
  std::strcpy(info.requestId, "caller's id");
  info.apiError.code = 4242;
  info.apiError.status = 4343;
  std::strcpy(info.apiError.message, "caller's api message");
  std::strcpy(info.apiError.developerMessage, "caller's developer message");
  return info;
}

std::size_t countMethod(const std::vector<ProxyEvent>& events, const std::string& method) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.method == method ? 1 : 0;
  return n;
}

std::string describe(const std::vector<ProxyEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    out += e.method + " " + e.target + " -> " + e.outcome + " [" + e.user + "]\n";
  }
  return out;
}

// The stored record as bytes, read under the lock as a request would.
std::vector<unsigned char> storedBytes(int32_t* scrambled = nullptr) {
  vqx::platform::ProxyLockGuard lock;
  const vqx::ProxyStore& store = vqx::proxyStoreLocked();
  if (scrambled != nullptr) *scrambled = store.proxyScrambled;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&store.settings);
  return std::vector<unsigned char>(bytes, bytes + sizeof store.settings);
}

std::vector<unsigned char> recordBytes(const ProxySettings& s) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&s);
  return std::vector<unsigned char>(bytes, bytes + sizeof s);
}

class ProxyTest : public vqxtest::LibraryFixture {
 protected:
  void SetUp() override {
    vqxtest::LibraryFixture::SetUp();
    ASSERT_TRUE(lab().ready()) << lab().error();
    lab().useTicket(true);
    service().script(kStatusPath, vqxtest::json(200, "{\"status\":\"up\"}"));
  }
  void TearDown() override {
    lab().useTicket(true);
    setProxySettings(nullptr);
  }

  static ProxyLab& lab() { return ProxyLab::get(); }

  void useProxy(const std::string& name, int flags, const std::string& user = "",
                const std::string& password = "") {
    const ProxySettings s = lab().settings(name, flags, user, password);
    ASSERT_EQ(setProxySettings(&s), VQX_OK) << name;
  }

  // The status check's target at the origin, over TLS through CONNECT or over plain HTTP.
  std::string origin(bool plainHttp) const {
    return plainHttp ? service().httpUrl() : service().host();
  }

  // Requests for the status path that reached the origin, with the listener they came in on.
  std::vector<std::string> originArrivals() const {
    std::vector<std::string> out;
    for (const auto& r : service().requests()) {
      if (r.target == kStatusPath) out.push_back(r.listener + " " + r.method);
    }
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Refusals: the 67 report and the one repeat, counted at the proxy.

struct RefusalCase {
  const char* label;
  const char* proxy;
  int flags;
  const char* user;
  const char* password;
  int offeredBits;
  const char* realm;  // expected in apiError.message; nullptr: left as the caller had it
  std::size_t connects;
};

TEST_F(ProxyTest, RefusedConnectReportsOfferedSchemesAndRepeatsOnlyForNegotiate) {
  const RefusalCase cases[] = {
      // Negotiate offered: one repeat, so two CONNECTs.
      {"negotiate+ntlm offered, none configured", vqxtest::kRefuseNegotiateNtlm, PROXY_AUTH_NONE,
       "", "", PROXY_AUTH_NEGOTIATE | PROXY_AUTH_NTLM, nullptr, 2},
      {"lower-case negotiate offered", vqxtest::kRefuseLowerNegotiate, PROXY_AUTH_NONE, "", "",
       PROXY_AUTH_NEGOTIATE, nullptr, 2},
      // Negotiate configured but only NTLM offered: still one repeat.
      {"negotiate configured, ntlm offered", vqxtest::kRefuseNtlm, PROXY_AUTH_NEGOTIATE, "", "",
       PROXY_AUTH_NTLM, nullptr, 2},
      // Nothing of Negotiate: no repeat.
      {"basic offered, none configured", vqxtest::kRefuseBasic, PROXY_AUTH_NONE, "", "",
       PROXY_AUTH_BASIC, vqxtest::kRefuseRealmQuoted, 1},
      {"basic offered, basic configured", vqxtest::kRefuseBasic, PROXY_AUTH_BASIC, "u", "p",
       PROXY_AUTH_BASIC, vqxtest::kRefuseRealmQuoted, 1},
      {"ntlm offered, none configured", vqxtest::kRefuseNtlm, PROXY_AUTH_NONE, "", "",
       PROXY_AUTH_NTLM, nullptr, 1},
      // "any": libcurl first asks without credentials, then answers the challenge it likes
      // best; Negotiate (with the ticket) earns the one repeat, which goes straight to it.
      {"negotiate+ntlm offered, any", vqxtest::kRefuseNegotiateNtlm, PROXY_AUTH_ANY, "", "",
       PROXY_AUTH_NEGOTIATE | PROXY_AUTH_NTLM, nullptr, 3},
      {"basic offered, any", vqxtest::kRefuseBasic, PROXY_AUTH_ANY, "u", "p", PROXY_AUTH_BASIC,
       vqxtest::kRefuseRealmQuoted, 2},
      // A bare "NTLM" answer to its negotiate message makes libcurl send that message once
      // more before it gives up, all in one attempt; NTLM earns no repeat.
      {"ntlm offered, any", vqxtest::kRefuseNtlm, PROXY_AUTH_ANY, "u", "p", PROXY_AUTH_NTLM,
       nullptr, 3},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    useProxy(c.proxy, PROXY_ENABLED | c.flags, c.user, c.password);
    const std::size_t before = lab().eventCount(c.proxy);
    RestErrorInfo info = sentinelRecord();
    EXPECT_EQ(getQIXCloudRestAPIStatus(kUnreachedOrigin, &info), VQX_E_TRANSFER);
    EXPECT_EQ(info.status, 67);
    EXPECT_STREQ(info.message, kProxyRefusedLine);
    EXPECT_EQ(info.apiError.status, 407);
    EXPECT_EQ(info.apiError.code, c.offeredBits);
    EXPECT_STREQ(info.apiError.message, c.realm != nullptr ? c.realm : "caller's api message");
    // A transfer failure writes neither the request id nor the developer message.
    EXPECT_STREQ(info.requestId, "caller's id");
    EXPECT_STREQ(info.apiError.developerMessage, "caller's developer message");
    const auto seen = lab().eventsSince(c.proxy, before, c.connects);
    EXPECT_EQ(countMethod(seen, "CONNECT"), c.connects) << describe(seen);
    EXPECT_EQ(seen.size(), c.connects) << describe(seen);
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile proxies: a refusal whose body never ends, or whose head is a flood of challenges,
// holds the call no longer than its limit and costs CPU for what the library reads, not for
// what the proxy sends.

using Clock = std::chrono::steady_clock;

// libcurl reads a CONNECT answer one byte per recv. Under Wine each recv is a round trip to
// its server, tens of microseconds of CPU: 64 KiB of refusal body alone cost about 2 s there,
// and the 300 KiB head of a flood takes longer than the time limit. The CPU bound (and the
// flood's outcome) is the Linux build's; under Wine the time limit is what is checked.
#ifdef _WIN32
constexpr bool kRecvCostsLittleCpu = false;
#else
constexpr bool kRecvCostsLittleCpu = true;
#endif

struct HostileCase {
  const char* behaviour;  // the hostile proxy's behaviour, named by the target's host
  int flags;
  int offeredBits;
  std::size_t connects;
};

// The hostile proxy's answer for `behaviour`, with the call's wall and CPU time.
struct HostileRun {
  int result = 0;
  RestErrorInfo info{};
  double seconds = 0;
  double cpuSeconds = 0;
  std::vector<ProxyEvent> seen;
};

class HostileProxyTest : public ProxyTest {
 protected:
  HostileRun run(const char* behaviour, int flags, std::size_t connects) {
    const bool credentials = (flags & (PROXY_AUTH_NTLM | PROXY_AUTH_ANY)) != 0;
    useProxy(vqxtest::kHostileProxy, PROXY_ENABLED | flags, credentials ? "u" : "",
             credentials ? "p" : "");
    const std::size_t before = lab().eventCount(vqxtest::kHostileProxy);
    HostileRun out;
    out.info = sentinelRecord();
    const std::string host = std::string(behaviour) + ".localhost";
    const double cpuBefore = vqxtest::processCpuSeconds();
    const auto started = Clock::now();
    out.result = getQIXCloudRestAPIStatus(host.c_str(), &out.info);
    out.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    out.cpuSeconds = vqxtest::processCpuSeconds() - cpuBefore;
    out.seen = lab().eventsSince(vqxtest::kHostileProxy, before, connects);
    return out;
  }
};

// A 407 that libcurl ends with 43 (a header line holding NUL, which libcurl refuses before
// the header callback sees it) is the refusal too, with what came before that line.
TEST_F(HostileProxyTest, EndlessRefusalBodiesEndWithinTheLimitAsTheRefusal) {
  const HostileCase cases[] = {
      {"cl-none", PROXY_AUTH_NONE, 0, 1},
      {"chunked-none", PROXY_AUTH_NONE, 0, 1},
      {"cl-ntlm", PROXY_AUTH_NTLM, PROXY_AUTH_NTLM, 1},
      {"chunked-ntlm", PROXY_AUTH_NTLM, PROXY_AUTH_NTLM, 1},
      {"cl-none", PROXY_AUTH_ANY, 0, 1},
      {"chunked-ntlm", PROXY_AUTH_ANY, PROXY_AUTH_NTLM, 1},
      // Negotiate offered: the one repeat, within the same limit.
      {"cl-negotiate", PROXY_AUTH_ANY, PROXY_AUTH_NEGOTIATE, 2},
      {"chunked-negotiate", PROXY_AUTH_ANY, PROXY_AUTH_NEGOTIATE, 2},
      {"nulrealm", PROXY_AUTH_NONE, PROXY_AUTH_NTLM, 1},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(std::string(c.behaviour) + " flags " + std::to_string(c.flags));
    const HostileRun r = run(c.behaviour, c.flags, c.connects);
    EXPECT_EQ(r.result, VQX_E_TRANSFER);
    EXPECT_EQ(r.info.status, CURLE_LOGIN_DENIED);
    EXPECT_STREQ(r.info.message, kProxyRefusedLine);
    EXPECT_EQ(r.info.apiError.status, 407);
    EXPECT_EQ(r.info.apiError.code, c.offeredBits);
    EXPECT_STREQ(r.info.apiError.message, "caller's api message") << "no realm was read";
    EXPECT_LT(r.seconds, kCallSeconds + 1);
    if (kRecvCostsLittleCpu) {
      EXPECT_LT(r.cpuSeconds, 1.0);
    }
    EXPECT_EQ(countMethod(r.seen, "CONNECT"), c.connects) << describe(r.seen);
  }
}

// One deadline per call: the repeat a proxy's Negotiate earns gets what is left of it, and is
// not made with less than a second left. A proxy that answers each CONNECT after 14.2 s held a
// call for 28.4 s when each attempt had a limit of its own.
TEST_F(HostileProxyTest, ARepeatGetsOnlyWhatIsLeftOfTheCall) {
  const HostileRun r = run("late14200", PROXY_AUTH_NONE, 1);
  EXPECT_EQ(r.result, VQX_E_TRANSFER);
  EXPECT_EQ(r.info.status, CURLE_LOGIN_DENIED) << r.info.message;
  EXPECT_EQ(r.info.apiError.code, PROXY_AUTH_NEGOTIATE);
  EXPECT_LT(r.seconds, kCallSeconds + 1);
  EXPECT_EQ(countMethod(r.seen, "CONNECT"), 1u) << describe(r.seen);
}

TEST_F(HostileProxyTest, EachAttemptGetsWhatIsLeftOfOneDeadline) {
  constexpr int kDeadlineSeconds = 4;
  const struct {
    const char* behaviour;  // a 407 offering Negotiate after this many milliseconds
    int code;
    std::size_t connects;
  } cases[] = {
      {"late1500", CURLE_LOGIN_DENIED, 2},        // 2.5 s left: the repeat is refused too
      {"late2400", CURLE_OPERATION_TIMEDOUT, 2},  // 1.6 s left: the repeat runs out of it
      {"late3300", CURLE_LOGIN_DENIED, 1},        // 0.7 s left: no repeat
  };
  useProxy(vqxtest::kHostileProxy, PROXY_ENABLED | PROXY_AUTH_NONE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const std::size_t before = lab().eventCount(vqxtest::kHostileProxy);
    const auto started = Clock::now();
    const std::string url = std::string("https://") + c.behaviour + ".localhost" + kStatusPath;
    vqx::RestHandler handler(
        url,
        vqx::configuredTransfer(url, vqx::Deadline::after(std::chrono::seconds(kDeadlineSeconds))));
    const vqx::RestResponse response = handler.httpGet("");
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(response.code, c.code) << response.body;
    EXPECT_LT(seconds, kDeadlineSeconds + 0.6);
    const auto seen = lab().eventsSince(vqxtest::kHostileProxy, before, c.connects);
    EXPECT_EQ(countMethod(seen, "CONNECT"), c.connects) << describe(seen);
  }
}

// A trickled body stays under the cap. Between its bytes libcurl looks at its own limit, so
// the attempt ends there as a timeout (like a stalled one, never repeated), not earlier.
TEST_F(HostileProxyTest, TrickledRefusalBodyEndsAtTheLimit) {
  const HostileRun r = run("trickle-negotiate", PROXY_AUTH_ANY, 1);
  EXPECT_EQ(r.result, VQX_E_TRANSFER);
  EXPECT_EQ(r.info.status, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(countMethod(r.seen, "CONNECT"), 1u) << describe(r.seen);
  EXPECT_GE(r.seconds, kCallSeconds - 0.1);
  EXPECT_LT(r.seconds, kCallSeconds + 1);
}

// Challenges are read once each: a head just under the 300 KiB head allowance costs well under
// a second; one past it ends the attempt at the allowance.
TEST_F(HostileProxyTest, FloodsOfChallengesCostLittleCpu) {
  if (!kRecvCostsLittleCpu) {
    // Under Wine the head outlasts the limit: the call still ends within it.
    for (const char* behaviour : {"flood305000", "flood310000"}) {
      SCOPED_TRACE(behaviour);
      const HostileRun r = run(behaviour, PROXY_AUTH_NONE, 1);
      EXPECT_EQ(r.result, VQX_E_TRANSFER);
      EXPECT_LT(r.seconds, kCallSeconds + 1);
    }
    return;
  }
  {
    SCOPED_TRACE("just under the cap");
    const HostileRun r = run("flood305000", PROXY_AUTH_NONE, 1);
    EXPECT_EQ(r.result, VQX_E_TRANSFER);
    EXPECT_EQ(r.info.status, CURLE_LOGIN_DENIED);
    EXPECT_EQ(r.info.apiError.code, PROXY_AUTH_NTLM | PROXY_AUTH_BASIC);
    EXPECT_STREQ(r.info.apiError.message, "\"flood\"");
    EXPECT_LT(r.cpuSeconds, 1.0);
  }
  {
    SCOPED_TRACE("past the cap");
    const HostileRun r = run("flood310000", PROXY_AUTH_NONE, 1);
    EXPECT_EQ(r.result, VQX_E_TRANSFER);
    EXPECT_EQ(r.info.status, CURLE_RECV_ERROR);
    EXPECT_STREQ(r.info.message, vqx::kHeadCapText);
    EXPECT_EQ(r.info.apiError.code, 4242) << "no refusal report";
    EXPECT_LT(r.cpuSeconds, 1.0);
  }
}

// The cap leaves room for a proxy's real pages: an NTLM handshake behind 60 KB pages works.
TEST_F(ProxyTest, NtlmHandshakeBehindLargeRefusalPagesCompletes) {
  // Under Wine a 60 KB page read a byte per recv took 8 to 20 s, too close to the time limit
  // for a stable outcome; the Linux build shows that such a page passes the cap.
  if (!kRecvCostsLittleCpu) GTEST_SKIP() << "a byte-per-recv page nears the time limit under Wine";
  useProxy(vqxtest::kNtlmBigPageProxy, PROXY_ENABLED | PROXY_AUTH_NTLM, vqxtest::kNtlmUser,
           vqxtest::kNtlmPassword);
  RestErrorInfo info = sentinelRecord();
  EXPECT_EQ(getQIXCloudRestAPIStatus(service().host().c_str(), &info), VQX_OK)
      << info.status << " " << info.message;
  // The negotiate message goes in the first CONNECT; the challenge comes with the page.
  const auto seen = lab().eventsSince(vqxtest::kNtlmBigPageProxy, 0, 2);
  EXPECT_EQ(countMethod(seen, "CONNECT"), 2u) << describe(seen);
}

// ---------------------------------------------------------------------------------------------
// setProxySettings: checks in their order, and what the store keeps.

struct ValidationCase {
  const char* label;
  int flags;
  int port;
  int hostLength;  // -1: the host field filled without a terminator
  const char* user;
  const char* password;
  int expected;
};

ProxySettings recordFor(const ValidationCase& c) {
  ProxySettings s;
  std::memset(&s, 0, sizeof s);
  s.flags = c.flags;
  s.port = c.port;
  if (c.hostLength < 0) {
    std::memset(s.host, 'h', sizeof s.host);
  } else {
    std::memset(s.host, 'h', static_cast<std::size_t>(c.hostLength));
  }
  std::snprintf(s.user, sizeof s.user, "%s", c.user);
  std::snprintf(s.password, sizeof s.password, "%s", c.password);
  return s;
}

TEST_F(ProxyTest, SetProxySettingsChecksInOrder) {
  const ValidationCase cases[] = {
      {"none, no credentials", 0x011, 8080, 9, "", "", VQX_OK},
      {"none without the enabled bit", 0x010, 8080, 9, "", "", VQX_OK},
      {"two schemes", 0x030, 8080, 9, "u", "p", VQX_E_INVALID_ARG},
      {"no scheme", 0x001, 8080, 9, "", "", VQX_E_INVALID_ARG},
      {"unsupported mode", 0x012, 8080, 9, "", "", VQX_E_PROXY_MODE},
      {"range before mode", 0x212, 8080, 9, "", "", VQX_E_INVALID_ARG},
      {"negative flags", -1, 8080, 9, "", "", VQX_E_INVALID_ARG},
      {"port 0", 0x011, 0, 9, "", "", VQX_E_INVALID_ARG},
      {"port 65536", 0x011, 65536, 9, "", "", VQX_E_INVALID_ARG},
      {"port 65535", 0x011, 65535, 9, "", "", VQX_OK},
      {"port before flags", 0x212, 0, 9, "", "", VQX_E_INVALID_ARG},
      {"mode before scheme count", 0x032, 8080, 9, "", "", VQX_E_PROXY_MODE},
      {"ntlm, empty password", 0x041, 8080, 9, "u", "", VQX_E_INVALID_ARG},
      {"basic, empty password", 0x021, 8080, 9, "u", "", VQX_E_INVALID_ARG},
      {"basic, empty user", 0x021, 8080, 9, "", "p", VQX_E_INVALID_ARG},
      {"negotiate, no credentials", 0x081, 8080, 9, "", "", VQX_OK},
      {"any, user only", 0x101, 8080, 9, "u", "", VQX_OK},
      {"flags 0x004 and 0x008 are inert", 0x01D, 8080, 9, "", "", VQX_OK},
      {"empty host", 0x011, 8080, 0, "", "", VQX_E_INVALID_ARG},
      {"host of 254", 0x011, 8080, 254, "", "", VQX_OK},
      {"host without terminator", 0x011, 8080, -1, "", "", VQX_E_INVALID_ARG},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.label);
    setProxySettings(nullptr);
    const ProxySettings s = recordFor(c);
    EXPECT_EQ(setProxySettings(&s), c.expected);
    int32_t scrambled = -1;
    const auto stored = storedBytes(&scrambled);
    if (c.expected != VQX_OK) {
      EXPECT_EQ(stored, std::vector<unsigned char>(sizeof(ProxySettings), 0))
          << "a refused record is not stored";
      continue;
    }
    ProxySettings expected = s;
    expected.flags |= PROXY_ENABLED;
    EXPECT_EQ(scrambled, 0);
    EXPECT_EQ(stored, recordBytes(expected)) << "no password: kept in clear, enabled bit set";
  }
}

TEST_F(ProxyTest, UnterminatedUserOrPasswordIsRefused) {
  for (int field = 0; field < 2; ++field) {
    SCOPED_TRACE(field == 0 ? "user" : "password");
    ProxySettings s =
        lab().settings(vqxtest::kSquidBasic, PROXY_ENABLED | PROXY_AUTH_BASIC, "u", "p");
    char* text = field == 0 ? s.user : s.password;
    std::memset(text, 'x', sizeof s.user);
    EXPECT_EQ(setProxySettings(&s), VQX_E_INVALID_ARG);
  }
}

struct MaskCase {
  const char* label;
  int flags;
  const char* user;
  const char* password;
  bool masked;
};

TEST_F(ProxyTest, StoreIsMaskedWheneverAPasswordIsKept) {
  const MaskCase cases[] = {
      {"basic", PROXY_AUTH_BASIC, "alice", "secret one", true},
      {"ntlm", PROXY_AUTH_NTLM, "bob", "secret two", true},
      {"negotiate with password", PROXY_AUTH_NEGOTIATE, "carol", "secret three", true},
      {"any with password", PROXY_AUTH_ANY, "dave", "secret four", true},
      {"negotiate, user only", PROXY_AUTH_NEGOTIATE, "carol", "", false},
      {"any, nothing", PROXY_AUTH_ANY, "", "", false},
      {"none, a password given anyway", PROXY_AUTH_NONE, "eve", "unused", false},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.label);
    const ProxySettings s = lab().settings(vqxtest::kSquidBasic, c.flags, c.user, c.password);
    ASSERT_EQ(setProxySettings(&s), VQX_OK);
    int32_t scrambled = -1;
    const auto first = storedBytes(&scrambled);
    EXPECT_EQ(scrambled, c.masked ? 1 : 0);
    ProxySettings enabled = s;
    enabled.flags |= PROXY_ENABLED;
    if (!c.masked) {
      EXPECT_EQ(first, recordBytes(enabled));
      continue;
    }
    EXPECT_NE(first, recordBytes(enabled));
    // The password's bytes appear nowhere in the stored record.
    const std::string stored(first.begin(), first.end());
    EXPECT_EQ(stored.find(c.password), std::string::npos);
    // A new record draws a new pad: the same settings stored twice differ.
    ASSERT_EQ(setProxySettings(&s), VQX_OK);
    EXPECT_NE(storedBytes(), first);
  }
}

// ---------------------------------------------------------------------------------------------
// Through the real proxies: the handshake each scheme makes, seen at the proxy, and the
// request arriving at the origin.

std::string outcomes(const std::vector<ProxyEvent>& events) {
  std::string out;
  for (const auto& e : events) out += (out.empty() ? "" : ",") + e.outcome;
  return out;
}

struct AcceptedCase {
  const char* label;
  const char* proxy;
  int flags;
  const char* user;
  const char* password;
  const char* handshake;  // outcomes at the proxy, in order
  const char* proxyUser;  // the user the proxy authenticated
  bool overPlainHttp;     // also tried with a plain-HTTP origin
};

TEST_F(ProxyTest, RealProxiesAcceptTheRightCredentials) {
  const std::string carol = std::string(vqxtest::kKerberosUser) + "@" + vqxtest::kKerberosRealm;
  const AcceptedCase cases[] = {
      // Basic alone is sent with the first request; "any" first asks what the proxy offers.
      {"squid basic", vqxtest::kSquidBasic, PROXY_AUTH_BASIC, vqxtest::kBasicUser,
       vqxtest::kBasicPassword, "forwarded", vqxtest::kBasicUser, true},
      {"squid basic, any", vqxtest::kSquidBasic, PROXY_AUTH_ANY, vqxtest::kBasicUser,
       vqxtest::kBasicPassword, "refused,forwarded", vqxtest::kBasicUser, true},
      // NTLM: negotiate message, challenge, authenticate message on one connection.
      {"ntlm", vqxtest::kNtlmProxy, PROXY_AUTH_NTLM, vqxtest::kNtlmUser, vqxtest::kNtlmPassword,
       "challenge,forwarded", vqxtest::kNtlmUser, true},
      {"ntlm, '@' in the user name", vqxtest::kNtlmProxy, PROXY_AUTH_NTLM, vqxtest::kNtlmAtUser,
       vqxtest::kNtlmAtPassword, "challenge,forwarded", vqxtest::kNtlmAtUser, true},
      {"ntlm, any", vqxtest::kNtlmProxy, PROXY_AUTH_ANY, vqxtest::kNtlmUser, vqxtest::kNtlmPassword,
       "refused,challenge,forwarded", vqxtest::kNtlmUser, true},
      // Negotiate with the ticket of the private ccache; no user name configured.
      {"squid negotiate", vqxtest::kSquidNegotiate, PROXY_AUTH_NEGOTIATE, "", "", "forwarded",
       carol.c_str(), true},
      {"squid negotiate, any", vqxtest::kSquidNegotiate, PROXY_AUTH_ANY, "", "",
       "refused,forwarded", carol.c_str(), true},
      // ':' and '@' in the user name reach the proxy exactly as configured.
      {"exact basic", vqxtest::kExactBasicProxy, PROXY_AUTH_BASIC, vqxtest::kExactUser,
       vqxtest::kExactPassword, "forwarded", vqxtest::kExactUser, true},
      {"exact basic, any", vqxtest::kExactBasicProxy, PROXY_AUTH_ANY, vqxtest::kExactUser,
       vqxtest::kExactPassword, "refused,forwarded", vqxtest::kExactUser,
       // libcurl 7.88.1 decodes the credentials again for the follow-up request of a
       // plain-HTTP handshake, so the "%41" of this password arrives as "A" there.
       false},
  };
  for (const bool plainHttp : {false, true}) {
    for (const AcceptedCase& c : cases) {
      if (plainHttp && !c.overPlainHttp) continue;
      SCOPED_TRACE(std::string(c.label) + (plainHttp ? " over http" : " over https"));
      service().reset();
      service().script(kStatusPath, vqxtest::json(200, "{}"));
      useProxy(c.proxy, PROXY_ENABLED | c.flags, c.user, c.password);
      const std::size_t before = lab().eventCount(c.proxy);
      RestErrorInfo info = sentinelRecord();
      EXPECT_EQ(getQIXCloudRestAPIStatus(origin(plainHttp).c_str(), &info), VQX_OK)
          << info.status << " " << info.message;
      const auto seen = lab().eventsSince(c.proxy, before, 1);
      EXPECT_EQ(outcomes(seen), c.handshake) << describe(seen);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().user, c.proxyUser);
      EXPECT_EQ(seen.back().method, plainHttp ? "GET" : "CONNECT");
      EXPECT_EQ(originArrivals(), std::vector<std::string>{plainHttp ? "http GET" : "https GET"});
    }
  }
}

struct RefusedCase {
  const char* label;
  const char* proxy;
  int flags;
  const char* user;
  const char* password;
  bool withTicket;
  const char* handshake;      // over https; a repeat shows as a second round
  const char* httpHandshake;  // over plain http: never repeated
  int offeredBits;
  const char* realm;
  const char* namedUser;  // the user name the proxy saw; nullptr: none to check
};

TEST_F(ProxyTest, RealProxiesRefuseWrongOrMissingCredentials) {
  const std::string squidRealm = std::string("\"") + vqxtest::kBasicRealm + "\"";
  const RefusedCase cases[] = {
      {"squid basic, wrong password", vqxtest::kSquidBasic, PROXY_AUTH_BASIC, vqxtest::kBasicUser,
       "wrong", true, "denied", "denied", PROXY_AUTH_BASIC, squidRealm.c_str(),
       vqxtest::kBasicUser},
      {"squid basic, any, wrong password", vqxtest::kSquidBasic, PROXY_AUTH_ANY,
       vqxtest::kBasicUser, "wrong", true, "refused,denied", "refused,denied", PROXY_AUTH_BASIC,
       squidRealm.c_str(), vqxtest::kBasicUser},
      {"squid basic, none configured", vqxtest::kSquidBasic, PROXY_AUTH_NONE, "", "", true,
       "refused", "refused", PROXY_AUTH_BASIC, squidRealm.c_str(), nullptr},
      {"ntlm, wrong password", vqxtest::kNtlmProxy, PROXY_AUTH_NTLM, vqxtest::kNtlmUser, "wrong",
       true, "challenge,denied", "challenge,denied", PROXY_AUTH_NTLM, nullptr, vqxtest::kNtlmUser},
      // The NTLM proxy reads the user name out of the authenticate message.
      {"ntlm, user with ':' and '@'", vqxtest::kNtlmProxy, PROXY_AUTH_NTLM, vqxtest::kExactUser,
       vqxtest::kNtlmPassword, true, "challenge,denied", "challenge,denied", PROXY_AUTH_NTLM,
       nullptr, vqxtest::kExactUser},
      {"ntlm, any, wrong password", vqxtest::kNtlmProxy, PROXY_AUTH_ANY, vqxtest::kNtlmUser,
       "wrong", true, "refused,challenge,denied", "refused,challenge,denied", PROXY_AUTH_NTLM,
       nullptr, nullptr},
      {"ntlm, other user", vqxtest::kNtlmProxy, PROXY_AUTH_NTLM, "mallory", vqxtest::kNtlmPassword,
       true, "challenge,denied", "challenge,denied", PROXY_AUTH_NTLM, nullptr, "mallory"},
      {"ntlm, none configured", vqxtest::kNtlmProxy, PROXY_AUTH_NONE, "", "", true, "refused",
       "refused", PROXY_AUTH_NTLM, nullptr, nullptr},
      // Negotiate configured or offered: the request is made a second time.
      {"squid negotiate, no ticket", vqxtest::kSquidNegotiate, PROXY_AUTH_NEGOTIATE, "", "", false,
       "refused,refused", "refused", PROXY_AUTH_NEGOTIATE, nullptr, nullptr},
      // "any" without a ticket: libcurl probes, then sends Negotiate without a token (two
      // requests); the one repeat goes straight to Negotiate (one more).
      {"squid negotiate, any, no ticket", vqxtest::kSquidNegotiate, PROXY_AUTH_ANY, "", "", false,
       "refused,refused,refused", "refused,refused", PROXY_AUTH_NEGOTIATE, nullptr, nullptr},
      {"squid negotiate, none configured", vqxtest::kSquidNegotiate, PROXY_AUTH_NONE, "", "", true,
       "refused,refused", "refused", PROXY_AUTH_NEGOTIATE, nullptr, nullptr},
      {"exact basic, user escaped by hand", vqxtest::kExactBasicProxy, PROXY_AUTH_BASIC,
       "dom%3Auser@corp", vqxtest::kExactPassword, true, "denied", "denied", PROXY_AUTH_BASIC,
       "\"exact bytes\"", nullptr},
  };
  for (const bool plainHttp : {false, true}) {
    for (const RefusedCase& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (plainHttp ? " over http" : " over https"));
      service().reset();
      service().script(kStatusPath, vqxtest::json(200, "{}"));
      lab().useTicket(c.withTicket);
      useProxy(c.proxy, PROXY_ENABLED | c.flags, c.user, c.password);
      const std::size_t before = lab().eventCount(c.proxy);
      RestErrorInfo info = sentinelRecord();
      const int status = getQIXCloudRestAPIStatus(origin(plainHttp).c_str(), &info);
      const auto seen = lab().eventsSince(c.proxy, before, 1);
      EXPECT_EQ(outcomes(seen), plainHttp ? c.httpHandshake : c.handshake) << describe(seen);
      if (c.namedUser != nullptr && !seen.empty()) {
        EXPECT_EQ(seen.back().user, c.namedUser);
      }
      EXPECT_TRUE(originArrivals().empty());
      if (plainHttp) {
        // The proxy's 407 is the answer to a plain request: an ordinary HTTP error.
        EXPECT_EQ(status, VQX_E_HTTP);
        EXPECT_EQ(info.status, 407);
        EXPECT_NE(std::string(info.message).find("<html"), std::string::npos) << info.message;
        EXPECT_EQ(info.apiError.code, -1) << "an HTML body holds no error members";
        EXPECT_EQ(info.apiError.status, -1);
        continue;
      }
      EXPECT_EQ(status, VQX_E_TRANSFER);
      EXPECT_EQ(info.status, 67);
      EXPECT_STREQ(info.message, kProxyRefusedLine);
      EXPECT_EQ(info.apiError.status, 407);
      EXPECT_EQ(info.apiError.code, c.offeredBits);
      EXPECT_STREQ(info.apiError.message, c.realm != nullptr ? c.realm : "caller's api message");
      EXPECT_STREQ(info.requestId, "caller's id");
    }
  }
}

// A handshake that ends well still tells what the proxy offered before it accepted.
TEST_F(ProxyTest, ProxyAnswerKeepsTheChallengeOfAnAcceptedHandshake) {
  useProxy(vqxtest::kNtlmProxy, PROXY_ENABLED | PROXY_AUTH_ANY, vqxtest::kNtlmUser,
           vqxtest::kNtlmPassword);
  vqx::ServiceRequest request;
  request.baseUrl = service().httpsUrl() + kStatusPath;
  vqx::RestResponse response;
  ASSERT_EQ(vqx::sendServiceRequest(std::move(request), response), VQX_OK);
  EXPECT_TRUE(response.completed);
  EXPECT_EQ(response.code, 200);
  EXPECT_EQ(response.proxy.connectStatus, 200);
  EXPECT_EQ(response.proxy.offeredSchemes, PROXY_AUTH_NTLM);
  EXPECT_EQ(response.proxy.statusLine, "") << "the tunnel was not refused";
}

// ---------------------------------------------------------------------------------------------
// No repeat after a timeout, and none without a proxy, whatever the answer said.

TEST_F(ProxyTest, TimedOutAttemptIsNeverRepeated) {
  // Negotiate is offered, so only the timeout keeps these from a repeat. (With Negotiate
  // alone configured, libcurl gives up on the 407 without waiting for its body, so that
  // attempt ends in a refusal, not a timeout.)
  const int flagSets[] = {PROXY_AUTH_NONE, PROXY_AUTH_ANY};
  for (const int flags : flagSets) {
    SCOPED_TRACE(flags);
    useProxy(vqxtest::kRefuseStalled, PROXY_ENABLED | flags);
    const std::size_t before = lab().eventCount(vqxtest::kRefuseStalled);
    const std::string url = service().httpsUrl() + kStatusPath;
    vqx::RestHandler handler(
        url, vqx::configuredTransfer(url, vqx::Deadline::after(std::chrono::seconds(2))));
    const vqx::RestResponse response = handler.httpGet("");
    EXPECT_FALSE(response.completed);
    EXPECT_EQ(response.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(response.body, "Timeout was reached");
    // The challenge had been read when the time ran out.
    EXPECT_EQ(response.proxy.connectStatus, 407);
    EXPECT_EQ(response.proxy.offeredSchemes, PROXY_AUTH_NEGOTIATE);
    const auto seen = lab().eventsSince(vqxtest::kRefuseStalled, before, 1);
    EXPECT_EQ(countMethod(seen, "CONNECT"), 1u) << describe(seen);
  }
}

TEST_F(ProxyTest, RequestWithoutProxyIsNeverRepeated) {
  // The origin itself answers like a refusing proxy and then cuts the body off: a failed
  // transfer with a 407 status line and a Negotiate challenge among its headers.
  vqxtest::Answer answer;
  answer.status = 407;
  answer.headers = {{"Proxy-Authenticate", "Negotiate"}};
  answer.body = std::string(256, 'x');
  answer.dropMidBody = true;
  service().script(kStatusPath, answer);
  RestErrorInfo info = sentinelRecord();
  EXPECT_EQ(getQIXCloudRestAPIStatus(service().host().c_str(), &info), VQX_E_TRANSFER);
  EXPECT_NE(info.status, 67);
  EXPECT_NE(info.status, 0);
  EXPECT_STRNE(info.message, kProxyRefusedLine);
  EXPECT_EQ(info.apiError.code, 4242) << "no proxy report without a proxy";
  EXPECT_EQ(originArrivals().size(), 1u);
}

// Only the proxy's own answer to CONNECT is a proxy refusal. Inside a tunnel through a proxy
// that asks for nothing, an answer of 407 with a Negotiate challenge is the origin's: it earns
// no repeat and no proxy report, however the transfer ends.
TEST_F(ProxyTest, OriginsOwn407InsideAnOpenTunnelIsTheOriginsAnswer) {
  constexpr const char* kAuthPath = "/auth/v1/authentication";
  constexpr const char* kGenericPath = "/generic/upload";
  vqxtest::Answer refusal = vqxtest::json(407, "{\"code\":17,\"message\":\"origin says no\"}");
  refusal.headers.push_back({"Proxy-Authenticate", "Negotiate"});
  vqxtest::Answer cutRefusal = refusal;
  cutRefusal.dropMidBody = true;
  enum class Call { kSignIn, kGenericPut };
  const struct {
    const char* label;
    Call call;
    const vqxtest::Answer& answer;
    int status;        // the export's
    int recordStatus;  // info.status or the generic call's status; 0: a libcurl code
    std::size_t arrivals;
    bool callerExpects;  // the generic call names "Expect: 100-continue"
  } cases[] = {
      // The cut answer fails the transfer: the libcurl code, not the proxy's 67.
      {"sign-in, the origin's 407 cut short", Call::kSignIn, cutRefusal, VQX_E_TRANSFER, 0, 1,
       false},
      // No "Expect: 100-continue" goes out: the PUT arrives once, body and all, and the 407
      // that answers it is the final answer.
      {"generic PUT, the origin's whole 407", Call::kGenericPut, refusal, VQX_E_HTTP, 407, 1,
       false},
      // With the caller's own "Expect: 100-continue", libcurl sends the PUT a second time
      // itself, inside the same tunnel, after the 407 answered the head; it must be able to
      // rewind the body.
      {"generic PUT with the caller's Expect, the origin's whole 407", Call::kGenericPut, refusal,
       VQX_E_HTTP, 407, 2, true},
  };
  useProxy(vqxtest::kSquidOpen, PROXY_ENABLED | PROXY_AUTH_NEGOTIATE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    const char* path = c.call == Call::kSignIn ? kAuthPath : kGenericPath;
    service().script(path, c.answer);
    const std::size_t before = lab().eventCount(vqxtest::kSquidOpen);
    RestErrorInfo info = sentinelRecord();
    int32_t genericStatus = 0;
    char* genericBody = nullptr;
    if (c.call == Call::kSignIn) {
      AuthContext context;
      std::memset(&context, 0, sizeof context);
      std::strcpy(context.user, "dave");
      std::strcpy(context.password, "tunnel pass");
      EXPECT_EQ(authenticate(service().host().c_str(), "cust-1", "dom-1", nullptr, &context, &info),
                c.status);
      if (c.recordStatus == 0) {
        EXPECT_NE(info.status, CURLE_LOGIN_DENIED);
        EXPECT_STRNE(info.message, kProxyRefusedLine);
        EXPECT_EQ(info.apiError.status, 4343) << "no proxy report";
        EXPECT_EQ(info.apiError.code, 4242);
      } else {
        EXPECT_EQ(info.status, c.recordStatus);
      }
    } else {
      const char* expecting[] = {"Expect: 100-continue", nullptr};
      const char* plain[] = {nullptr};
      const char** lines = c.callerExpects ? expecting : plain;
      const std::string url = service().httpsUrl() + kGenericPath;
      EXPECT_EQ(
          genericRestCall("PUT", url.c_str(), lines, "{\"doc\":1}", &genericStatus, &genericBody),
          c.status);
      EXPECT_EQ(genericStatus, c.recordStatus);
      EXPECT_STREQ(genericBody != nullptr ? genericBody : "",
                   "{\"code\":17,\"message\":\"origin says no\"}");
      freeRestCallData(genericBody);
    }
    std::size_t arrivals = 0;
    for (const auto& r : service().requests()) arrivals += r.target == path ? 1 : 0;
    EXPECT_EQ(arrivals, c.arrivals);
    const auto seen = lab().eventsSince(vqxtest::kSquidOpen, before, 1);
    EXPECT_EQ(countMethod(seen, "CONNECT"), 1u) << "one attempt, no repeat: " << describe(seen);
  }
}

// A refusal that offers Negotiate earns one repeat, and a repeat that gets through returns
// the final answer, with the whole body sent once and nothing kept from the refused attempt.
TEST_F(ProxyTest, RepeatThatGetsThroughSendsTheWholeRequest) {
  std::string body;
  for (int i = 0; body.size() < 200000; ++i) body += "chunk " + std::to_string(i) + "\n";
  enum class Method { kGet, kPost, kPut };
  const struct {
    const char* label;
    Method method;
    const char* wireMethod;
  } cases[] = {
      {"get", Method::kGet, "GET"}, {"post", Method::kPost, "POST"}, {"put", Method::kPut, "PUT"}};
  useProxy(vqxtest::kSecondChance, PROXY_ENABLED | PROXY_AUTH_NONE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    service().script("/upload", vqxtest::json(200, "{\"stored\":true}"));
    const std::size_t before = lab().eventCount(vqxtest::kSecondChance);
    vqx::RestHandler handler(
        service().httpsUrl(),
        vqx::configuredTransfer(service().httpsUrl(),
                                vqx::Deadline::after(std::chrono::seconds(15))));
    const vqx::RestResponse response = c.method == Method::kGet ? handler.httpGet("/upload")
                                       : c.method == Method::kPost
                                           ? handler.httpPost("/upload", body)
                                           : handler.httpPut("/upload", body);
    EXPECT_TRUE(response.completed) << response.code << " " << response.body;
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(response.body, "{\"stored\":true}");
    // Only the answer to the repeat's CONNECT is left.
    EXPECT_EQ(response.proxy.connectStatus, 200);
    EXPECT_EQ(response.proxy.offeredSchemes, 0);
    EXPECT_EQ(response.proxy.statusLine, "");
    const auto seen = lab().eventsSince(vqxtest::kSecondChance, before, 2);
    EXPECT_EQ(outcomes(seen), "refused,forwarded") << describe(seen);
    const auto arrived = service().requests();
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].method, c.wireMethod);
    EXPECT_EQ(arrived[0].target, "/upload");
    EXPECT_EQ(arrived[0].body, c.method == Method::kGet ? std::string() : body);
  }
}

// A request unmasks its own copy only: the store is byte for byte what it was before.
TEST_F(ProxyTest, RequestLeavesTheStoreMasked) {
  const ProxySettings s = lab().settings(vqxtest::kSquidBasic, PROXY_AUTH_BASIC,
                                         vqxtest::kBasicUser, vqxtest::kBasicPassword);
  ASSERT_EQ(setProxySettings(&s), VQX_OK);
  int32_t scrambled = -1;
  const auto before = storedBytes(&scrambled);
  ASSERT_EQ(scrambled, 1);
  const std::size_t seenBefore = lab().eventCount(vqxtest::kSquidBasic);
  RestErrorInfo info = sentinelRecord();
  EXPECT_EQ(getQIXCloudRestAPIStatus(service().host().c_str(), &info), VQX_OK) << info.message;
  EXPECT_EQ(outcomes(lab().eventsSince(vqxtest::kSquidBasic, seenBefore, 1)), "forwarded");
  EXPECT_EQ(storedBytes(&scrambled), before);
  EXPECT_EQ(scrambled, 1);
}

// ---------------------------------------------------------------------------------------------
// Switching the proxy: a refused record keeps the old one, null and flags 0 switch it off,
// and a deinit takes it away.

class ProxySwitchTest : public ProxyTest {
 protected:
  struct Counts {
    std::size_t basic, ntlm, origin;
  };
  Counts counts() const {
    return {lab().eventCount(vqxtest::kSquidBasic), lab().eventCount(vqxtest::kNtlmProxy),
            originArrivals().size()};
  }
  // One status check; returns which way it went: "basic", "ntlm" or "direct".
  std::string requestRoute() {
    const Counts before = counts();
    RestErrorInfo info = sentinelRecord();
    EXPECT_EQ(getQIXCloudRestAPIStatus(service().host().c_str(), &info), VQX_OK)
        << info.status << " " << info.message;
    const auto basic =
        lab().eventsSince(vqxtest::kSquidBasic, before.basic, 0, std::chrono::milliseconds(600));
    const auto ntlm =
        lab().eventsSince(vqxtest::kNtlmProxy, before.ntlm, 0, std::chrono::milliseconds(600));
    EXPECT_EQ(originArrivals().size(), before.origin + 1);
    if (!basic.empty() && ntlm.empty()) return "basic";
    if (basic.empty() && !ntlm.empty()) return "ntlm";
    if (basic.empty() && ntlm.empty()) return "direct";
    return "both: " + describe(basic) + describe(ntlm);
  }
  void useBasic() {
    useProxy(vqxtest::kSquidBasic, PROXY_AUTH_BASIC, vqxtest::kBasicUser, vqxtest::kBasicPassword);
  }
};

TEST_F(ProxySwitchTest, RefusedRecordLeavesTheOldProxyInForce) {
  useBasic();
  ASSERT_EQ(requestRoute(), "basic");
  struct Refused {
    const char* label;
    int flags;
    int port;  // -1: the proxy's own
    int expected;
  } refused[] = {
      {"port 0", PROXY_ENABLED | PROXY_AUTH_NTLM, 0, VQX_E_INVALID_ARG},
      {"two schemes", PROXY_ENABLED | PROXY_AUTH_NTLM | PROXY_AUTH_BASIC, -1, VQX_E_INVALID_ARG},
      {"unsupported mode", PROXY_ENABLED | 0x002 | PROXY_AUTH_NTLM, -1, VQX_E_PROXY_MODE},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.label);
    ProxySettings s =
        lab().settings(vqxtest::kNtlmProxy, r.flags, vqxtest::kNtlmUser, vqxtest::kNtlmPassword);
    if (r.port >= 0) s.port = r.port;
    EXPECT_EQ(setProxySettings(&s), r.expected);
    EXPECT_EQ(requestRoute(), "basic");
  }
}

TEST_F(ProxySwitchTest, NullRecordAndFlagsZeroSwitchTheProxyOff) {
  const ProxySettings flagsZero =
      lab().settings(vqxtest::kNtlmProxy, 0, vqxtest::kNtlmUser, vqxtest::kNtlmPassword);
  const ProxySettings* offRecords[] = {nullptr, &flagsZero};
  for (const ProxySettings* off : offRecords) {
    SCOPED_TRACE(off == nullptr ? "null record" : "flags 0");
    useBasic();
    ASSERT_EQ(requestRoute(), "basic");
    EXPECT_EQ(setProxySettings(off), VQX_OK);
    EXPECT_EQ(storedBytes(), std::vector<unsigned char>(sizeof(ProxySettings), 0));
    EXPECT_EQ(requestRoute(), "direct");
  }
  // And a new record takes effect at once.
  useProxy(vqxtest::kNtlmProxy, PROXY_AUTH_NTLM, vqxtest::kNtlmUser, vqxtest::kNtlmPassword);
  EXPECT_EQ(requestRoute(), "ntlm");
}

TEST_F(ProxySwitchTest, DeinitAndInitLeaveNoProxy) {
  useBasic();
  ASSERT_EQ(requestRoute(), "basic");
  deinitZULRestClient();
  int32_t scrambled = -1;
  EXPECT_EQ(storedBytes(&scrambled), std::vector<unsigned char>(sizeof(ProxySettings), 0));
  EXPECT_EQ(scrambled, 0);
  ASSERT_EQ(initZULRestClient(), VQX_OK);
  EXPECT_EQ(requestRoute(), "direct");
}

// ---------------------------------------------------------------------------------------------
// Concurrency: requests on several threads while another switches between two proxies and
// off. A request that mixed two records (one proxy's address with the other's scheme or
// credentials) would be refused there; so every request must succeed, and each must be
// accounted for by exactly one proxy or by the direct way.

TEST_F(ProxySwitchTest, RequestsSeeTheOldOrTheNewSettingsNeverAMix) {
  const ProxySettings viaBasic = lab().settings(vqxtest::kSquidBasic, PROXY_AUTH_BASIC,
                                                vqxtest::kBasicUser, vqxtest::kBasicPassword);
  const ProxySettings viaNtlm = lab().settings(vqxtest::kNtlmProxy, PROXY_AUTH_NTLM,
                                               vqxtest::kNtlmUser, vqxtest::kNtlmPassword);
  const Counts before = counts();
  constexpr int kWorkers = 4;
  constexpr int kRequestsEach = 12;
  constexpr int kMaxSwitches = 20000000;
  std::atomic<int> running{kWorkers};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  const std::string host = service().host();
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < kRequestsEach; ++i) {
        RestErrorInfo info;
        std::memset(&info, 0, sizeof info);
        if (getQIXCloudRestAPIStatus(host.c_str(), &info) != VQX_OK) ++failures;
      }
      --running;
    });
  }
  int switches = 0;
  for (; running.load() > 0 && switches < kMaxSwitches; ++switches) {
    const int mode = switches % 3;
    setProxySettings(mode == 0 ? &viaBasic : mode == 1 ? &viaNtlm : nullptr);
    // Switching without pause keeps a store write in progress for much of the run, so a
    // request that copied a half-written store would be likely to show.
    std::this_thread::yield();
  }
  for (auto& t : workers) t.join();

  EXPECT_EQ(failures.load(), 0);
  const std::size_t total = kWorkers * kRequestsEach;
  const auto basic = lab().eventsSince(vqxtest::kSquidBasic, before.basic, 0);
  const auto ntlm = lab().eventsSince(vqxtest::kNtlmProxy, before.ntlm, 0);
  const std::size_t arrived = originArrivals().size() - before.origin;
  EXPECT_EQ(arrived, total);
  std::size_t basicServed = 0, ntlmServed = 0;
  for (const auto& e : basic) {
    EXPECT_EQ(e.outcome, "forwarded") << describe(basic);
    basicServed += e.outcome == "forwarded" ? 1 : 0;
  }
  for (const auto& e : ntlm) {
    EXPECT_TRUE(e.outcome == "forwarded" || e.outcome == "challenge") << describe(ntlm);
    ntlmServed += e.outcome == "forwarded" ? 1 : 0;
  }
  EXPECT_EQ(countMethod(ntlm, "CONNECT"), 2 * ntlmServed) << "one handshake per request";
  ASSERT_LE(basicServed + ntlmServed, arrived);
  const std::size_t direct = arrived - basicServed - ntlmServed;
  // Switching all through the run gives each proxy its share.
  EXPECT_GT(basicServed, 0u);
  EXPECT_GT(ntlmServed, 0u);
  std::printf("switches %d: basic %zu, ntlm %zu, direct %zu\n", switches, basicServed, ntlmServed,
              direct);
}

// ---------------------------------------------------------------------------------------------
// Secrets: the debug trace of a proxied request shows no Proxy-Authorization value and no
// password, in clear or encoded.

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(ProxyTest, TraceOfAProxiedRequestShowsNoCredentials) {
  struct Case {
    const char* label;
    const char* proxy;
    int flags;
    const char* user;
    const char* password;
  } cases[] = {
      {"squid basic", vqxtest::kSquidBasic, PROXY_AUTH_BASIC, vqxtest::kBasicUser,
       vqxtest::kBasicPassword},
      {"squid basic, any", vqxtest::kSquidBasic, PROXY_AUTH_ANY, vqxtest::kBasicUser,
       vqxtest::kBasicPassword},
      {"ntlm", vqxtest::kNtlmProxy, PROXY_AUTH_NTLM, vqxtest::kNtlmUser, vqxtest::kNtlmPassword},
      {"exact basic", vqxtest::kExactBasicProxy, PROXY_AUTH_BASIC, vqxtest::kExactUser,
       vqxtest::kExactPassword},
  };
  for (const bool plainHttp : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (plainHttp ? " over http" : " over https"));
      useProxy(c.proxy, PROXY_ENABLED | c.flags, c.user, c.password);
      setDebugLevel(7);
      std::string trace;
      int status = 0;
      trace = vqxtest::captureStderr([&] {
        RestErrorInfo info = sentinelRecord();
        status = getQIXCloudRestAPIStatus(origin(plainHttp).c_str(), &info);
      });
      setDebugLevel(0);
      EXPECT_EQ(status, VQX_OK);
      const std::string password = c.password;
      const std::string joined = std::string(c.user) + ":" + password;
      for (const std::string& secret :
           {password, vqxtest::base64(joined), vqxtest::base64(password)}) {
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
      }
      // Every Proxy-Authorization line of the trace carries the mask and nothing else.
      std::size_t masked = 0;
      std::istringstream lines(trace);
      for (std::string line; std::getline(lines, line);) {
        const std::size_t at = lowerCase(line).find("proxy-authorization:");
        if (at == std::string::npos) continue;
        EXPECT_EQ(line.substr(at + std::strlen("proxy-authorization:")), " ********\r") << line;
        ++masked;
      }
      EXPECT_GE(masked, 1u) << "the trace shows the request headers";
      EXPECT_NE(trace.find(plainHttp ? "> GET http://" : "> CONNECT localhost:"),
                std::string::npos);
    }
  }
}

}  // namespace
