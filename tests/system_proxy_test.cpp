// CONFIG_SYSTEM_PROXY: the proxy environment variables read as libcurl reads them (POSIX) or
// the user's Internet settings as WinHTTP gives them (Windows, written into the test prefix's
// registry), looked up by the request skeleton and handed to libcurl explicitly, through the
// lab's real squids.
#include "transport/system_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "VantQixRestClient.h"
#include "library_env.h"
#include "proxy_lab.h"
#include "test_helpers.h"

namespace {

using vqx::SystemProxy;

// The variables a lookup table case sees.
const std::map<std::string, std::string>* g_variables = nullptr;

// The lookup takes a plain function pointer that can carry no state, so the table reaches this
// function through g_variables, which must be set before any call. A missing name gives nullptr,
// while a variable set to "" gives a pointer to an empty text, so treating empty as unset is left
// to the code under test. The pointer lives as long as the map.
const char* tableLookup(const char* name) {
  const auto found = g_variables->find(name);
  return found == g_variables->end() ? nullptr : found->second.c_str();
}

// Points g_variables at the caller's map for one lookup and clears it again, so a stray later call
// of tableLookup cannot read a map that is gone. A braced temporary may be passed, since it lives
// until this call returns. One lookup at a time: the pointer is shared.
SystemProxy lookUp(const std::string& url, const std::map<std::string, std::string>& variables) {
  g_variables = &variables;
  SystemProxy proxy = vqx::proxyFromEnvironment(url, &tableLookup);
  g_variables = nullptr;
  return proxy;
}

TEST(SystemProxyLookup, ReadsTheVariablesAsLibcurlDoes) {
  const struct {
    const char* label;
    const char* url;
    std::map<std::string, std::string> variables;
    const char* host;  // nullptr: direct (or refused when `failure` is set)
    int port;
    const char* failure;  // a part of the refusal's text; nullptr: none
  } cases[] = {
      {"nothing set: direct", "https://svc.example", {}, nullptr, 0, nullptr},
      {"https_proxy for https",
       "https://svc.example",
       {{"https_proxy", "http://proxy.example:3128"}, {"http_proxy", "other:1"}},
       "proxy.example",
       3128,
       nullptr},
      {"lower case before upper case",
       "https://svc.example",
       {{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:2"}},
       "low",
       1,
       nullptr},
      {"HTTPS_PROXY alone", "HTTPS://svc.example", {{"HTTPS_PROXY", "up:2"}}, "up", 2, nullptr},
      {"an empty value is unset",
       "https://svc.example",
       {{"https_proxy", ""}, {"all_proxy", "all:3"}},
       "all",
       3,
       nullptr},
      {"http_proxy for http",
       "http://svc.example/x",
       {{"http_proxy", "plain:8080"}},
       "plain",
       8080,
       nullptr},
      {"HTTP_PROXY is not read",
       "http://svc.example",
       {{"HTTP_PROXY", "up:8080"}},
       nullptr,
       0,
       nullptr},
      {"all_proxy for either", "http://svc.example", {{"ALL_PROXY", "all:3"}}, "all", 3, nullptr},
      {"http_proxy is not for https",
       "https://svc.example",
       {{"http_proxy", "plain:8080"}},
       nullptr,
       0,
       nullptr},
      {"default port",
       "https://svc.example",
       {{"https_proxy", "proxy.example/"}},
       "proxy.example",
       1080,
       nullptr},
      {"https proxy keeps its scheme",
       "https://svc.example",
       {{"https_proxy", "https://tls.example"}},
       "https://tls.example",
       443,
       nullptr},
      {"socks keeps its scheme",
       "https://svc.example",
       {{"all_proxy", "socks5h://127.0.0.1:1081"}},
       "socks5h://127.0.0.1",
       1081,
       nullptr},
      {"IPv6 proxy",
       "https://svc.example",
       {{"https_proxy", "[::1]:3128"}},
       "[::1]",
       3128,
       nullptr},
      {"no_proxy names the host",
       "https://svc.example:8443/p",
       {{"https_proxy", "p:1"}, {"no_proxy", "other.example, svc.example"}},
       nullptr,
       0,
       nullptr},
      {"no_proxy names a domain above it",
       "https://a.b.example",
       {{"https_proxy", "p:1"}, {"no_proxy", ".example"}},
       nullptr,
       0,
       nullptr},
      {"a suffix that is not a domain",
       "https://notexample",
       {{"https_proxy", "p:1"}, {"no_proxy", "example"}},
       "p",
       1,
       nullptr},
      {"no_proxy *",
       "https://svc.example",
       {{"https_proxy", "p:1"}, {"NO_PROXY", "*"}},
       nullptr,
       0,
       nullptr},
      {"no_proxy, any case",
       "https://SVC.Example.",
       {{"https_proxy", "p:1"}, {"no_proxy", "svc.example"}},
       nullptr,
       0,
       nullptr},
      {"no_proxy an address",
       "http://[::1]:80/",
       {{"http_proxy", "p:1"}, {"no_proxy", "127.0.0.1,::1"}},
       nullptr,
       0,
       nullptr},
      {"the user part of the URL is no host",
       "https://svc.example@evil.example/",
       {{"https_proxy", "p:1"}, {"no_proxy", "svc.example"}},
       "p",
       1,
       nullptr},
      {"port out of range",
       "https://svc.example",
       {{"https_proxy", "p:65536"}},
       nullptr,
       0,
       "port out of range"},
      {"port zero",
       "https://svc.example",
       {{"https_proxy", "p:0"}},
       nullptr,
       0,
       "port out of range"},
      {"port not a number",
       "https://svc.example",
       {{"https_proxy", "p:http"}},
       nullptr,
       0,
       "port out of range"},
      {"an empty port",
       "https://svc.example",
       {{"https_proxy", "p:"}},
       nullptr,
       0,
       "port out of range"},
      {"credentials in the variable",
       "https://svc.example",
       {{"https_proxy", "http://u:secret@p:1"}},
       nullptr,
       0,
       "setProxySettings"},
      {"unknown scheme",
       "https://svc.example",
       {{"https_proxy", "ftp://p:1"}},
       nullptr,
       0,
       "scheme"},
      {"a path is no proxy",
       "https://svc.example",
       {{"https_proxy", "p:1/x"}},
       nullptr,
       0,
       "not a proxy address"},
      {"no host", "https://svc.example", {{"https_proxy", "http://:1"}}, nullptr, 0, "no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SystemProxy proxy = lookUp(c.url, c.variables);
    // A refusal also reports proxied as false, just as a direct connection does. Only the failure
    // text tells the two apart, which is why it is checked in both branches below.
    EXPECT_EQ(proxy.proxied, c.host != nullptr);
    if (c.host != nullptr) {
      EXPECT_EQ(proxy.host, c.host);
      EXPECT_EQ(proxy.port, c.port);
    }
    if (c.failure != nullptr) {
      EXPECT_NE(proxy.failure.find(c.failure), std::string::npos) << proxy.failure;
      EXPECT_EQ(proxy.failure.find("secret"), std::string::npos) << "no value in the text";
    } else {
      // Without this check a bypass row could pass on a refusal, because both leave proxied false.
      EXPECT_EQ(proxy.failure, "");
    }
  }
}

// The list runs from host0.example to host9999.example, so the first lookup matches only at the
// last name and has to get through the whole list. host10000 is one past the end and merely begins
// like listed names such as host1000. The trailing comma leaves an empty entry, which must not
// match anything.
TEST(SystemProxyLookup, ABypassListOfTenThousandEntries) {
  std::string list;
  for (int i = 0; i < 10000; ++i) list += "host" + std::to_string(i) + ".example,";
  const std::map<std::string, std::string> variables = {{"https_proxy", "p:1"}, {"no_proxy", list}};
  EXPECT_FALSE(lookUp("https://host9999.example", variables).proxied);
  EXPECT_TRUE(lookUp("https://host10000.example", variables).proxied);
}

using Outcome = vqx::platform::ScriptAnswer::Outcome;

// What the stand-in for the script worker answers, and what it was asked.
struct ScriptCall {
  // Empty when automatic detection was asked for instead of a given script.
  std::string scriptUrl;
  std::string url;
};
// Shared by the tests below and never reset on its own: a test whose lookup reaches the script has
// to set it first.
vqx::platform::ScriptAnswer g_scriptAnswer;
// Grows with each call of standInScript across tests, so a test that counts entries clears it
// beforehand.
std::vector<ScriptCall> g_scriptCalls;
// Automatic detection's answer, when it differs from the script's.
vqx::platform::ScriptAnswer g_detectionAnswer;

// Stands where the real script worker would be called: it records the question and returns a
// prepared answer at once. An empty script URL selects the detection answer. The deadline is
// ignored, so a timeout is played by an answer with Outcome::kTimedOut and not by waiting.
vqx::platform::ScriptAnswer standInScript(const std::string& scriptUrl, const std::string& url,
                                          vqx::Deadline) {
  g_scriptCalls.push_back({scriptUrl, url});
  return scriptUrl.empty() ? g_detectionAnswer : g_scriptAnswer;
}

// The text lands in the field that fits the outcome: the proxy list for kProxy, the failure text
// for anything else. So scriptSays(Outcome::kProxy, "script:1") sets proxy to "script:1" and
// leaves failure alone, and kDirect and kNotFound are built without a text.
vqx::platform::ScriptAnswer scriptSays(Outcome outcome, const std::string& text = "") {
  vqx::platform::ScriptAnswer answer;
  answer.outcome = outcome;
  (outcome == Outcome::kProxy ? answer.proxy : answer.failure) = text;
  return answer;
}

// The defaults leave the script and detection off, so a call with one argument describes a fixed
// proxy alone, and settings("") describes settings with nothing in them.
vqx::platform::InternetSettings settings(const std::string& proxy, const std::string& bypass = "",
                                         const std::string& script = "", bool detect = false) {
  vqx::platform::InternetSettings out;
  out.proxy = proxy;
  out.bypass = bypass;
  out.scriptUrl = script;
  out.autoDetect = detect;
  return out;
}

// The rows fix the order of sources: detection, then the configured script, then the fixed proxy.
// Only kNotFound moves on to the next source. A script that failed or timed out refuses the call
// even though "fixed:1" is there, and a script's DIRECT also wins over it.
TEST(SystemProxyLookup, ReadsTheInternetSettingsAsWinHttpGivesThem) {
  // standInScript answers for this address without opening it, so no server is needed. What
  // matters is that it is not empty, since an empty script URL would draw the detection answer.
  const std::string pac = "http://127.0.0.1:9/proxy.pac";
  const struct {
    const char* label;
    const char* url;
    vqx::platform::InternetSettings settings;
    vqx::platform::ScriptAnswer script;     // the configuration script's answer
    vqx::platform::ScriptAnswer detection;  // automatic detection's answer
    const char* host;                       // nullptr: direct (or refused when `failure` is set)
    int port;
    const char* failure;  // a part of the refusal's text; nullptr: none
    bool timedOut;
  } cases[] = {
      {"nothing set: direct",
       "https://svc.example",
       settings(""),
       {},
       {},
       nullptr,
       0,
       nullptr,
       false},
      {"a fixed proxy",
       "https://svc.example",
       settings("127.0.0.1:3128"),
       {},
       {},
       "127.0.0.1",
       3128,
       nullptr,
       false},
      {"no port is port 80",
       "https://svc.example",
       settings("proxy.example"),
       {},
       {},
       "proxy.example",
       80,
       nullptr,
       false},
      {"a scheme in front",
       "https://svc.example",
       settings("http://proxy.example:8080"),
       {},
       {},
       "proxy.example",
       8080,
       nullptr,
       false},
      {"the https entry for https",
       "https://svc.example",
       settings("http=h1:1;https=h2:2"),
       {},
       {},
       "h2",
       2,
       nullptr,
       false},
      {"the http entry for http",
       "http://svc.example",
       settings("http=h1:1;https=h2:2"),
       {},
       {},
       "h1",
       1,
       nullptr,
       false},
      {"scheme names in any case",
       "https://svc.example",
       settings("HTTPS=h2:2 http=h1:1"),
       {},
       {},
       "h2",
       2,
       nullptr,
       false},
      {"a bare entry for the schemes not named",
       "https://svc.example",
       settings("http=h1:1;all.example:3"),
       {},
       {},
       "all.example",
       3,
       nullptr,
       false},
      {"no entry for the scheme: direct",
       "https://svc.example",
       settings("ftp=f:21"),
       {},
       {},
       nullptr,
       0,
       nullptr,
       false},
      {"socks as SOCKS4",
       "https://svc.example",
       settings("socks=s.example:1080"),
       {},
       {},
       "socks4://s.example",
       1080,
       nullptr,
       false},
      {"<local>: a name without a dot",
       "https://intranet/x",
       settings("p:1", "<local>"),
       {},
       {},
       nullptr,
       0,
       nullptr,
       false},
      {"<local> is not a dotted name",
       "https://svc.example",
       settings("p:1", "<local>"),
       {},
       {},
       "p",
       1,
       nullptr,
       false},
      {"<local> is not an IPv6 address",
       "https://[::1]:8443",
       settings("p:1", "<local>"),
       {},
       {},
       "p",
       1,
       nullptr,
       false},
      {"a wildcard domain",
       "https://a.b.example",
       settings("p:1", "other;*.example"),
       {},
       {},
       nullptr,
       0,
       nullptr,
       false},
      {"a wildcard address",
       "http://10.1.2.3/",
       settings("p:1", "192.168.*; 10.*"),
       {},
       {},
       nullptr,
       0,
       nullptr,
       false},
      {"a wildcard in the middle",
       "https://svc-7.example",
       settings("p:1", "svc-*.example"),
       {},
       {},
       nullptr,
       0,
       nullptr,
       false},
      {"a wildcard does not match too little",
       "https://svc.example.org",
       settings("p:1", "*.example"),
       {},
       {},
       "p",
       1,
       nullptr,
       false},
      {"a name in any case, with a scheme",
       "https://SVC.Example",
       settings("p:1", "https://svc.example"),
       {},
       {},
       nullptr,
       0,
       nullptr,
       false},
      {"a fixed proxy with a port out of range",
       "https://svc.example",
       settings("p:70000"),
       {},
       {},
       nullptr,
       0,
       "Internet settings",
       false},
      {"the script decides",
       "https://svc.example",
       settings("fixed:1", "", pac),
       scriptSays(Outcome::kProxy, "127.0.0.1:3128;127.0.0.2:3129"),
       {},
       "127.0.0.1",
       3128,
       nullptr,
       false},
      {"the script's per-scheme answer",
       "https://svc.example",
       settings("", "", pac),
       scriptSays(Outcome::kProxy, "http=h1:1;https=h2:2"),
       {},
       "h2",
       2,
       nullptr,
       false},
      {"DIRECT from the script",
       "https://svc.example",
       settings("fixed:1", "", pac),
       scriptSays(Outcome::kDirect),
       {},
       nullptr,
       0,
       nullptr,
       false},
      {"a script naming a port out of range",
       "https://svc.example",
       settings("", "", pac),
       scriptSays(Outcome::kProxy, "127.0.0.1:70000"),
       {},
       nullptr,
       0,
       "port out of range",
       false},
      {"a script naming no proxy for the scheme",
       "https://svc.example",
       settings("", "", pac),
       scriptSays(Outcome::kProxy, "ftp=f:21"),
       {},
       nullptr,
       0,
       "names no proxy",
       false},
      {"a script that fails",
       "https://svc.example",
       settings("fixed:1", "", pac),
       scriptSays(Outcome::kFailed, "the configuration script X failed to run"),
       {},
       nullptr,
       0,
       "failed to run",
       false},
      {"a script that does not answer in time",
       "https://svc.example",
       settings("fixed:1", "", pac),
       scriptSays(Outcome::kTimedOut, "the configuration script X gave no answer"),
       {},
       nullptr,
       0,
       "gave no answer",
       true},
      {"detection first", "https://svc.example", settings("fixed:1", "", pac, true),
       scriptSays(Outcome::kProxy, "script:1"), scriptSays(Outcome::kProxy, "detected:2"),
       "detected", 2, nullptr, false},
      {"no script found: the settings' script", "https://svc.example",
       settings("fixed:1", "", pac, true), scriptSays(Outcome::kProxy, "script:1"),
       scriptSays(Outcome::kNotFound), "script", 1, nullptr, false},
      {"no script found: the fixed proxy",
       "https://svc.example",
       settings("fixed:1", "", "", true),
       {},
       scriptSays(Outcome::kNotFound),
       "fixed",
       1,
       nullptr,
       false},
      {"a detected script that fails",
       "https://svc.example",
       settings("fixed:1", "", "", true),
       {},
       scriptSays(Outcome::kFailed, "the configuration script found by automatic detection failed"),
       nullptr,
       0,
       "automatic detection",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both answers are replaced for each row, empty ones included, so a row cannot pass on what an
    // earlier row left behind.
    g_scriptAnswer = c.script;
    g_detectionAnswer = c.detection;
    const SystemProxy proxy =
        vqx::proxyFromInternetSettings(c.url, c.settings, &standInScript, vqx::Deadline());
    EXPECT_EQ(proxy.proxied, c.host != nullptr);
    if (c.host != nullptr) {
      EXPECT_EQ(proxy.host, c.host);
      EXPECT_EQ(proxy.port, c.port);
    }
    if (c.failure != nullptr) {
      EXPECT_NE(proxy.failure.find(c.failure), std::string::npos) << proxy.failure;
    } else {
      EXPECT_EQ(proxy.failure, "");
    }
    // Checked on every row because the failure text alone does not separate a script that failed
    // from one that ran out of time; only the kTimedOut row expects true.
    EXPECT_EQ(proxy.timedOut, c.timedOut);
  }
}

TEST(SystemProxyLookup, AScriptSeesTheSchemeAndAuthorityOnly) {
  g_scriptCalls.clear();
  g_scriptAnswer = scriptSays(Outcome::kDirect);
  // The result is dropped on purpose: the test looks at the question recorded by standInScript,
  // not at the route chosen.
  vqx::proxyFromInternetSettings("HTTPS://user:pw@svc.example:8443/secret/path?q=1#f",
                                 settings("", "", "http://127.0.0.1:9/p.pac"), &standInScript,
                                 vqx::Deadline());
  // Fatal, because the next lines index the first entry and would read past the end of an empty
  // vector.
  ASSERT_EQ(g_scriptCalls.size(), 1u);
  EXPECT_EQ(g_scriptCalls[0].scriptUrl, "http://127.0.0.1:9/p.pac");
  EXPECT_EQ(g_scriptCalls[0].url, "https://svc.example:8443/");
}

// The counterpart of the no_proxy list test for the settings' own syntax, where entries end in a
// semicolon and may hold wildcards. Entries are host0.example to host9999.example, followed by one
// costly pattern that every unlisted host must also be compared with.
TEST(SystemProxyLookup, AnInternetSettingsBypassListOfTenThousandEntries) {
  std::string list;
  for (int i = 0; i < 10000; ++i) list += "host" + std::to_string(i) + ".example;";
  // A pattern of many wildcards that almost matches every host, as a hostile list could hold.
  list += std::string(40, '*') + "x" + std::string(40, '*') + "y";
  // Tells whether a URL would go through the proxy p:1 under the long list. No script URL is set
  // and detection is off, so standInScript has no part in the answer.
  const auto through = [&](const char* url) {
    return vqx::proxyFromInternetSettings(url, settings("p:1", list), &standInScript,
                                          vqx::Deadline())
        .proxied;
  };
  EXPECT_FALSE(through("https://host9999.example"));
  EXPECT_TRUE(through("https://host10000.example"));
  // Every star may stand for nothing, so the pattern's x and y match "xy" directly. The list has
  // no <local> entry, so it is the pattern and not the missing dot that bypasses this host.
  EXPECT_FALSE(through("https://xy"));
  // 250 times x satisfies the pattern up to its final y, which never comes. A matcher that tries
  // every way of sharing the letters among the stars would practically never finish, so this line
  // also guards the matching time.
  EXPECT_TRUE(through(("https://" + std::string(250, 'x')).c_str()));
}

#ifndef _WIN32
// The proxy environment variables are the system's proxy on POSIX systems alone.

class SystemProxyWire : public vqxtest::LibraryFixture {
 protected:
  // Both spellings of each variable, including HTTP_PROXY, which the lookup is expected to ignore.
  // A variable missing here could leak in from the machine's own environment or from one test into
  // the next.
  static constexpr const char* kVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                               "HTTP_PROXY",  "all_proxy",   "ALL_PROXY",
                                               "no_proxy",    "NO_PROXY"};
  // A fatal failure here makes GoogleTest skip the test body but still run TearDown, so TearDown
  // must cope with a partly finished setup. The variables are cleared before any request is made,
  // because those of the machine running the suite would otherwise choose the route.
  void SetUp() override {
    vqxtest::LibraryFixture::SetUp();
    ASSERT_TRUE(lab().ready()) << lab().error();
    lab().useTicket(true);
    clearVariables();
    service().script("/r3_zul/status", vqxtest::json(200, "{\"status\":\"up\"}"));
  }
  // Undoes what tests change outside the fixture object: the environment, the lab's ticket, which
  // rows switch off, and the caller's proxy, which TheCallersProxyComesFirst sets.
  void TearDown() override {
    clearVariables();
    lab().useTicket(true);
    setProxySettings(nullptr);
  }
  static void clearVariables() {
    for (const char* name : kVariables) vqxtest::unsetEnvironment(name);
  }
  static vqxtest::ProxyLab& lab() { return vqxtest::ProxyLab::get(); }
  std::string proxyUrl(const std::string& name) const {
    return "http://" + lab().host() + ":" + std::to_string(lab().port(name));
  }
  // Clears info first, so a field left by an earlier call cannot satisfy a check on this one. The
  // return value is the library's own result, while info.status holds the more detailed code that
  // the rows compare separately.
  int statusCheck(RestErrorInfo& info, const std::string& url) {
    info = RestErrorInfo{};
    return getQIXCloudRestAPIStatus(url.c_str(), &info);
  }
  // Counts the status requests that reached the test service, by whichever route. Each comparison
  // adds 0 or 1. The count covers everything since the last service().reset(), so a loop that
  // expects exactly one arrival has to reset per row.
  std::size_t originArrivals() const {
    std::size_t count = 0;
    for (const auto& r : service().requests()) count += r.target == "/r3_zul/status";
    return count;
  }
};

// Each row is checked from both ends: the service tells whether the call arrived, and the squid's
// events tell whether it came that way. Success alone would prove little, since a call that
// wrongly went direct would also return VQX_OK.
TEST_F(SystemProxyWire, GoesThroughTheProxyTheVariablesNameWithTheUsersOwnTicket) {
  const struct {
    const char* label;
    int flags;
    const char* proxy;  // named by https_proxy / http_proxy; nullptr: none set
    bool plainHttp;
    bool bypass;  // no_proxy names localhost
    bool ticket;
    int status;
    int errorStatus;
    const char* proxyOutcome;  // what the proxy saw last; nullptr: nothing reached it
  } cases[] = {
      {"negotiate with the ticket", CONFIG_SYSTEM_PROXY, vqxtest::kSquidNegotiate, false, false,
       true, VQX_OK, 0, "forwarded"},
      {"negotiate, plain HTTP", CONFIG_SYSTEM_PROXY, vqxtest::kSquidNegotiate, true, false, true,
       VQX_OK, 0, "forwarded"},
      {"negotiate without a ticket", CONFIG_SYSTEM_PROXY, vqxtest::kSquidNegotiate, false, false,
       false, VQX_E_TRANSFER, 67, "refused"},
      {"basic: no credentials of the system's", CONFIG_SYSTEM_PROXY, vqxtest::kSquidBasic, false,
       false, true, VQX_E_TRANSFER, 67, "refused"},
      {"open squid", CONFIG_SYSTEM_PROXY, vqxtest::kSquidOpen, false, false, true, VQX_OK, 0,
       "forwarded"},
      {"bypassed host goes direct", CONFIG_SYSTEM_PROXY, vqxtest::kSquidOpen, false, true, true,
       VQX_OK, 0, nullptr},
      {"without the flag the variables do nothing", 0, vqxtest::kSquidOpen, false, false, true,
       VQX_OK, 0, nullptr},
      {"nothing set goes direct", CONFIG_SYSTEM_PROXY, nullptr, false, false, true, VQX_OK, 0,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Resetting zeroes the arrivals for this row, and the status answer is scripted again right
    // after it because the row needs one to succeed.
    service().reset();
    service().script("/r3_zul/status", vqxtest::json(200, "{\"status\":\"up\"}"));
    // Must come before the row's own variables are set: a no_proxy left from the bypass row would
    // send the following rows direct.
    clearVariables();
    if (c.proxy != nullptr) {
      vqxtest::setEnvironment(c.plainHttp ? "http_proxy" : "https_proxy", proxyUrl(c.proxy));
    }
    // localhost is the second entry, so the bypass works only if the list is searched beyond its
    // first name.
    if (c.bypass) vqxtest::setEnvironment("no_proxy", "example.invalid,localhost");
    lab().useTicket(c.ticket);
    ASSERT_EQ(setConfiguration(service().caFile().c_str(), nullptr, nullptr, nullptr, c.flags),
              VQX_OK);
    // Rows without a proxy watch the open squid instead, the one that would let a stray call
    // through without a login.
    const std::string name = c.proxy != nullptr ? c.proxy : vqxtest::kSquidOpen;
    // The lab's events run on from row to row, so the count taken before the call marks where this
    // row's events begin.
    const std::size_t before = lab().eventCount(name);
    RestErrorInfo info;
    EXPECT_EQ(statusCheck(info, c.plainHttp ? service().httpUrl() : service().httpsUrl()), c.status)
        << info.status << " " << info.message;
    if (c.status != VQX_OK) {
      EXPECT_EQ(info.status, c.errorStatus) << info.message;
      // 407 is the HTTP status of a proxy asking for authentication, so the refusal came from the
      // squid. The origin count of zero below confirms that the library did not retry the call
      // directly.
      EXPECT_EQ(info.apiError.status, 407);
      EXPECT_NE(info.apiError.code, 0) << "the schemes the proxy offered";
      EXPECT_EQ(originArrivals(), 0u);
    } else {
      EXPECT_EQ(originArrivals(), 1u);
    }
    if (c.proxyOutcome != nullptr) {
      const auto seen = lab().eventsSince(name, before);
      ASSERT_FALSE(seen.empty());
      // Only the last event is compared, so earlier ones of the same call, such as a first try
      // without credentials, do not matter.
      EXPECT_EQ(seen.back().outcome, c.proxyOutcome);
      if (std::string(c.proxyOutcome) == "forwarded" && name == vqxtest::kSquidNegotiate) {
        // Shows that the proxy knew the caller as the ticket's user and did not just let the call
        // pass. A substring is enough, so text around the name is allowed.
        EXPECT_NE(seen.back().user.find(vqxtest::kKerberosUser), std::string::npos)
            << seen.back().user;
      }
    } else {
      EXPECT_EQ(lab().eventCount(name), before) << "nothing went through the proxy";
    }
  }
}

// The caller's proxy is used, and the system's is not even looked at: an unusable one there
// must not fail a call that would not go through it.
TEST_F(SystemProxyWire, TheCallersProxyComesFirst) {
  // Set once before the loop and kept for both rounds; only the system's value changes.
  const ProxySettings settings =
      lab().settings(vqxtest::kSquidOpen, PROXY_ENABLED | PROXY_AUTH_NONE);
  ASSERT_EQ(setProxySettings(&settings), VQX_OK);
  ASSERT_EQ(
      setConfiguration(service().caFile().c_str(), nullptr, nullptr, nullptr, CONFIG_SYSTEM_PROXY),
      VQX_OK);
  // The two values would fail in different ways if they were used: the first names a running squid
  // that demands a login and would record an event, the second has a port above 65535 and would be
  // refused at the lookup.
  const std::string systemValues[] = {proxyUrl(vqxtest::kSquidBasic), "http://localhost:70000"};
  for (const std::string& value : systemValues) {
    SCOPED_TRACE(value);
    vqxtest::setEnvironment("https_proxy", value);
    const std::size_t basicBefore = lab().eventCount(vqxtest::kSquidBasic);
    const std::size_t openBefore = lab().eventCount(vqxtest::kSquidOpen);
    RestErrorInfo info;
    EXPECT_EQ(statusCheck(info, service().httpsUrl()), VQX_OK) << info.status << info.message;
    EXPECT_FALSE(lab().eventsSince(vqxtest::kSquidOpen, openBefore).empty());
    EXPECT_EQ(lab().eventCount(vqxtest::kSquidBasic), basicBefore);
  }
}

// One value for each kind of refusal: a port out of range, an unsupported scheme, and credentials
// in the variable. The service is reset without scripting an answer, since no request of any kind
// may reach it.
TEST_F(SystemProxyWire, AnUnusableProxyFailsTheCallInsteadOfGoingDirect) {
  const char* values[] = {"http://localhost:70000", "ftp://localhost:21",
                          "http://user:pw@localhost:3128"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    service().reset();
    vqxtest::setEnvironment("https_proxy", value);
    ASSERT_EQ(setConfiguration(service().caFile().c_str(), nullptr, nullptr, nullptr,
                               CONFIG_SYSTEM_PROXY),
              VQX_OK);
    RestErrorInfo info;
    EXPECT_EQ(statusCheck(info, service().httpsUrl()), VQX_E_TRANSFER);
    EXPECT_EQ(info.status, 5) << info.message;
    // The message has to name the variable at fault, so a user can find the setting, but must not
    // repeat the password "pw" from the third value.
    EXPECT_NE(std::string(info.message).find("https_proxy"), std::string::npos) << info.message;
    EXPECT_EQ(std::string(info.message).find("pw"), std::string::npos) << info.message;
    EXPECT_EQ(service().requests().size(), 0u);
  }
}

#endif  // !_WIN32

#ifdef _WIN32
// The user's Internet settings as Windows keeps them, written into the test prefix's registry:
// the DefaultConnectionSettings value, which Wine's WinHTTP reads (version, a counter, the
// flags, then the proxy list, the bypass list and the script URL, each after its length).
// Automatic detection is never turned on: it looks names up.

constexpr const wchar_t* kConnectionsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* kSettingsValue = L"DefaultConnectionSettings";
constexpr DWORD kSettingsVersion = 0x46;
// This and kScript are bits of the flags field and can be combined: kScript | kFixedProxy is 0x6,
// which the rows use to check that the script goes before the fixed proxy.
constexpr DWORD kFixedProxy = 0x2;
constexpr DWORD kScript = 0x4;

// Borrows a real registry value of the current user: SetUp keeps a copy, the tests overwrite it
// through writeSettings, and TearDown puts it back or deletes it. The key stays open in between,
// so writeSettings works only after SetUp has succeeded.
class InternetSettingsWire : public vqxtest::LibraryFixture {
 protected:
  void SetUp() override {
    vqxtest::LibraryFixture::SetUp();
    ASSERT_TRUE(lab().ready()) << lab().error();
    lab().useTicket(true);
    // Opens the key, or creates it where it does not exist yet. The handle is limited to reading
    // and writing values, which is all the fixture does with it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kConnectionsKey, 0, nullptr, 0,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    DWORD size = 0;
    // Asking without a buffer returns the size and, by its success, whether the value exists. The
    // answer decides whether TearDown restores or deletes.
    hadValue_ =
        RegQueryValueExW(key_, kSettingsValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
    if (hadValue_) {
      saved_.resize(size);
      ASSERT_EQ(RegQueryValueExW(key_, kSettingsValue, nullptr, nullptr, saved_.data(), &size),
                ERROR_SUCCESS);
      // The second query stores the number of bytes it delivered in size, so the copy is cut to
      // exactly that.
      saved_.resize(size);
    }
    service().script("/r3_zul/status", vqxtest::json(200, "{\"status\":\"up\"}"));
  }
  void TearDown() override {
    // The handle is still null when SetUp stopped earlier, for instance because the lab was not
    // ready; then the registry was never touched and there is nothing to restore.
    if (key_ != nullptr) {
      if (hadValue_) {
        RegSetValueExW(key_, kSettingsValue, 0, REG_BINARY, saved_.data(),
                       static_cast<DWORD>(saved_.size()));
      } else {
        // There was no value before the test, so the one that writeSettings left is removed. The
        // key itself stays, even if SetUp created it.
        RegDeleteValueW(key_, kSettingsValue);
      }
      RegCloseKey(key_);
    }
    lab().useTicket(true);
    setProxySettings(nullptr);
  }

  // Builds the whole value in memory and writes it in one call, so a reader does not meet a
  // half-changed one. All three texts are written whatever the flags say, an empty one as a zero
  // length. A failed ASSERT returns only from this helper, not from the test that called it.
  void writeSettings(DWORD flags, const std::string& proxy, const std::string& bypass = "",
                     const std::string& script = "") {
    std::vector<BYTE> blob;
    const auto put = [&blob](DWORD value) {
      // Writes the number as four bytes, lowest first, whatever the byte order of the machine:
      // 0x46 becomes 46 00 00 00.
      for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(value >> (8 * i)));
    };
    const auto putText = [&](const std::string& text) {
      // The length counts bytes and no terminator follows the text: "p:1" is stored as 03 00 00 00
      // and then its three characters.
      put(static_cast<DWORD>(text.size()));
      blob.insert(blob.end(), text.begin(), text.end());
    };
    put(kSettingsVersion);
    // Raised on every write, so two values written by one test differ even when their settings are
    // the same.
    put(++counter_);
    put(flags);
    putText(proxy);
    putText(bypass);
    putText(script);
    blob.resize(blob.size() + 32, 0);  // what Windows keeps behind: none of it is read
    ASSERT_EQ(RegSetValueExW(key_, kSettingsValue, 0, REG_BINARY, blob.data(),
                             static_cast<DWORD>(blob.size())),
              ERROR_SUCCESS);
  }

  static vqxtest::ProxyLab& lab() { return vqxtest::ProxyLab::get(); }
  static std::string proxyAddress(const std::string& name) {
    return lab().host() + ":" + std::to_string(lab().port(name));
  }
  // A configuration script on the test service, at a path of its own.
  std::string servePac(const std::string& name, const std::string& body) {
    // Callers pass a new name for each script. Answers are kept between calls, as
    // AScriptsAnswerIsKeptForItsHost shows, so a reused address could bring back the route of an
    // earlier row.
    const std::string path = "/pac/" + name + ".pac";
    vqxtest::Answer answer;
    answer.headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"}};
    answer.body = body;
    service().script(path, answer);
    return service().httpUrl() + path;
  }
  // The result is pasted between double quotes without escaping, so it must not contain a quote or
  // a backslash.
  static std::string pacReturning(const std::string& result) {
    return "function FindProxyForURL(url, host) { return \"" + result + "\"; }";
  }
  int statusCheck(RestErrorInfo& info, const std::string& url) {
    info = RestErrorInfo{};
    return getQIXCloudRestAPIStatus(url.c_str(), &info);
  }
  // Needs the exact target, so it can count the status calls and the downloads of one script
  // separately in the same list of requests.
  std::size_t arrivals(const std::string& target) const {
    std::size_t count = 0;
    for (const auto& r : service().requests()) count += r.target == target;
    return count;
  }
  // Passing 0 switches the system proxy off again, which the row without the flag relies on. As in
  // writeSettings, a failed ASSERT leaves only this helper.
  void useSystemProxy(int flags = CONFIG_SYSTEM_PROXY) {
    ASSERT_EQ(setConfiguration(service().caFile().c_str(), nullptr, nullptr, nullptr, flags),
              VQX_OK);
  }

  HKEY key_ = nullptr;
  bool hadValue_ = false;
  std::vector<BYTE> saved_;
  DWORD counter_ = 0;
};

TEST_F(InternetSettingsWire, GoesThroughTheProxyTheSettingsNameOrDirect) {
  std::string longBypass;
  // Every name ends with its own semicolon, so "localhost" can be appended directly as a further,
  // last entry.
  for (int i = 0; i < 10000; ++i) longBypass += "host" + std::to_string(i) + ".example;";
  const struct {
    const char* label;
    int flags;
    DWORD settingsFlags;
    std::string proxy;
    std::string bypass;
    // The word "open" in it is a placeholder for the open squid's address, which is filled in
    // before the script is served.
    const char* pacResult;  // with kScript: what the script returns
    bool ticket;
    int status;
    int errorStatus;
    const char* squid;    // the proxy that must have seen the call; nullptr: none
    const char* outcome;  // what it saw last
  } cases[] = {
      {"a fixed proxy", CONFIG_SYSTEM_PROXY, kFixedProxy, proxyAddress(vqxtest::kSquidOpen), "",
       nullptr, true, VQX_OK, 0, vqxtest::kSquidOpen, "forwarded"},
      {"negotiate with the user's own ticket", CONFIG_SYSTEM_PROXY, kFixedProxy,
       proxyAddress(vqxtest::kSquidNegotiate), "", nullptr, true, VQX_OK, 0,
       vqxtest::kSquidNegotiate, "forwarded"},
      {"negotiate without a ticket", CONFIG_SYSTEM_PROXY, kFixedProxy,
       proxyAddress(vqxtest::kSquidNegotiate), "", nullptr, false, VQX_E_TRANSFER, 67,
       vqxtest::kSquidNegotiate, "refused"},
      {"basic: no credentials of the system's", CONFIG_SYSTEM_PROXY, kFixedProxy,
       proxyAddress(vqxtest::kSquidBasic), "", nullptr, true, VQX_E_TRANSFER, 67,
       vqxtest::kSquidBasic, "refused"},
      {"the https entry of a per-scheme list", CONFIG_SYSTEM_PROXY, kFixedProxy,
       "http=" + proxyAddress(vqxtest::kSquidBasic) + ";https=" + proxyAddress(vqxtest::kSquidOpen),
       "", nullptr, true, VQX_OK, 0, vqxtest::kSquidOpen, "forwarded"},
      {"a bypassed host goes direct", CONFIG_SYSTEM_PROXY, kFixedProxy,
       proxyAddress(vqxtest::kSquidOpen), "*.invalid;<local>", nullptr, true, VQX_OK, 0, nullptr,
       nullptr},
      {"the last of 10,000 bypass entries", CONFIG_SYSTEM_PROXY, kFixedProxy,
       proxyAddress(vqxtest::kSquidOpen), longBypass + "localhost", nullptr, true, VQX_OK, 0,
       nullptr, nullptr},
      {"10,000 bypass entries, none for the host", CONFIG_SYSTEM_PROXY, kFixedProxy,
       proxyAddress(vqxtest::kSquidOpen), longBypass, nullptr, true, VQX_OK, 0, vqxtest::kSquidOpen,
       "forwarded"},
      {"without the flag the settings do nothing", 0, kFixedProxy,
       proxyAddress(vqxtest::kSquidOpen), "", nullptr, true, VQX_OK, 0, nullptr, nullptr},
      {"no proxy in the settings", CONFIG_SYSTEM_PROXY, 0, "", "", nullptr, true, VQX_OK, 0,
       nullptr, nullptr},
      {"a script naming the proxy", CONFIG_SYSTEM_PROXY, kScript, "", "", "PROXY open; DIRECT",
       true, VQX_OK, 0, vqxtest::kSquidOpen, "forwarded"},
      {"a script before the fixed proxy", CONFIG_SYSTEM_PROXY, kScript | kFixedProxy,
       proxyAddress(vqxtest::kSquidBasic), "", "PROXY open", true, VQX_OK, 0, vqxtest::kSquidOpen,
       "forwarded"},
      {"a script saying DIRECT", CONFIG_SYSTEM_PROXY, kScript, "", "", "DIRECT", true, VQX_OK, 0,
       nullptr, nullptr},
  };
  int pacNumber = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    service().script("/r3_zul/status", vqxtest::json(200, "{\"status\":\"up\"}"));
    std::string script;
    if (c.pacResult != nullptr) {
      std::string result = c.pacResult;
      // "PROXY open; DIRECT" becomes "PROXY host:port; DIRECT" with the lab's values, while a
      // plain "DIRECT" has no placeholder and is served as it stands.
      const std::size_t open = result.find("open");
      if (open != std::string::npos) {
        result.replace(open, 4, proxyAddress(vqxtest::kSquidOpen));
      }
      script = servePac("route" + std::to_string(++pacNumber), pacReturning(result));
    }
    // Comes after servePac because the script's address is part of the settings. In rows without a
    // script the address is empty and the kScript bit is not set.
    writeSettings(c.settingsFlags, c.proxy, c.bypass, script);
    lab().useTicket(c.ticket);
    useSystemProxy(c.flags);
    const std::string name = c.squid != nullptr ? c.squid : vqxtest::kSquidOpen;
    const std::size_t before = lab().eventCount(name);
    RestErrorInfo info;
    EXPECT_EQ(statusCheck(info, service().httpsUrl()), c.status)
        << info.status << " " << info.message;
    if (c.status != VQX_OK) {
      EXPECT_EQ(info.status, c.errorStatus) << info.message;
      EXPECT_EQ(info.apiError.status, 407);
      // The code is a set of scheme bits. Masking it before comparing requires the scheme that
      // this squid is there for, yet allows it to offer others as well.
      const int offered = name == vqxtest::kSquidBasic ? PROXY_AUTH_BASIC : PROXY_AUTH_NEGOTIATE;
      EXPECT_EQ(info.apiError.code & offered, offered) << "the schemes the proxy offered";
      EXPECT_EQ(arrivals("/r3_zul/status"), 0u);
    } else {
      EXPECT_EQ(arrivals("/r3_zul/status"), 1u);
    }
    if (c.squid != nullptr) {
      const auto seen = lab().eventsSince(name, before);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().outcome, c.outcome);
      if (std::string(c.outcome) == "forwarded" && name == vqxtest::kSquidNegotiate) {
        EXPECT_NE(seen.back().user.find(vqxtest::kKerberosUser), std::string::npos)
            << seen.back().user;
      }
    } else {
      EXPECT_EQ(lab().eventCount(name), before) << "nothing went through the proxy";
    }
  }
}

// Three calls to one host must download the script once but still each go through the squid: what
// is kept is the answer, not the connection's result.
TEST_F(InternetSettingsWire, AScriptsAnswerIsKeptForItsHost) {
  const std::string script =
      servePac("kept", pacReturning("PROXY " + proxyAddress(vqxtest::kSquidOpen)));
  writeSettings(kScript, "", "", script);
  useSystemProxy();
  const std::size_t before = lab().eventCount(vqxtest::kSquidOpen);
  for (int i = 0; i < 3; ++i) {
    RestErrorInfo info;
    EXPECT_EQ(statusCheck(info, service().httpsUrl()), VQX_OK) << info.message;
  }
  EXPECT_EQ(arrivals("/pac/kept.pac"), 1u) << "the script ran once for the three calls";
  EXPECT_EQ(lab().eventsSince(vqxtest::kSquidOpen, before).size(), 3u);
}

// The fixed proxy is set next to each broken script and would work if it were tried. That makes
// both wrong ways out visible: a fallback would show in the open squid's events, a direct call in
// the arrivals at the service.
TEST_F(InternetSettingsWire, AScriptThatFailsOrNamesAnUnusableProxyFailsTheCall) {
  const struct {
    const char* label;
    std::string body;  // empty: the script is not served (404)
    const char* reason;
  } cases[] = {
      {"a port out of range", pacReturning("PROXY 127.0.0.1:70000"), "port out of range"},
      {"a script that throws", "function FindProxyForURL(url, host) { throw 'refused'; }",
       "failed to"},
      {"not a script", "this is ((( not a script", "failed to"},
      {"a script that is not there", "", "could not be downloaded"},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    std::string script;
    const std::string name = "failing" + std::to_string(++number);
    if (c.body.empty()) {
      // The address is well formed but nothing was scripted for it after the reset, so the
      // download itself fails and not the running of the script.
      script = service().httpUrl() + "/pac/" + name + ".pac";
    } else {
      script = servePac(name, c.body);
    }
    writeSettings(kScript | kFixedProxy, proxyAddress(vqxtest::kSquidOpen), "", script);
    useSystemProxy();
    const std::size_t before = lab().eventCount(vqxtest::kSquidOpen);
    RestErrorInfo info;
    EXPECT_EQ(statusCheck(info, service().httpsUrl()), VQX_E_TRANSFER);
    EXPECT_EQ(info.status, 5) << info.message;
    EXPECT_NE(std::string(info.message).find(c.reason), std::string::npos) << info.message;
    // Required for each kind of failure, so that a user with several settings can tell which
    // script to look at.
    EXPECT_NE(std::string(info.message).find("/pac/" + name + ".pac"), std::string::npos)
        << "the message names the script: " << info.message;
    EXPECT_EQ(arrivals("/r3_zul/status"), 0u) << "never a silent direct call";
    EXPECT_EQ(lab().eventCount(vqxtest::kSquidOpen), before) << "nor the fixed proxy";
  }
}

// Runs last in this suite: the looping script holds its worker until the process ends.
TEST_F(InternetSettingsWire, AScriptThatNeverEndsFailsEachCallWithinItsLimit) {
  using Clock = std::chrono::steady_clock;
  // Three ways of never finishing: the script's own code loops, the server waits 60 s before it
  // starts to answer, or the download keeps flowing. In the last one data arrives all the time, so
  // a limit on idle time alone would not end the call.
  const struct {
    const char* label;
    std::string body;
    double delaySeconds;    // before the script's status line
    long long streamBytes;  // then this much more of the script, at 1 MB/s
    int firstStatus;
    const char* firstReason;
    int secondStatus;
    const char* secondReason;
  } cases[] = {
      // The second call comes after the first waited out its 15 s: the script is known stuck.
      {"a script that loops", "function FindProxyForURL(url, host) { for (;;) {} }", 0, 0, 28,
       "within the call's time limit", 28, "has been running"},
      {"a script whose answer does not start", pacReturning("DIRECT"), 60, 0, 28,
       "within the call's time limit", 28, "has been running"},
      {"a script that streams without end", pacReturning("DIRECT") + "\n", 0,
       vqxtest::kMaxStreamBytes, 28, "within the call's time limit", 28, "has been running"},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row has its own address, so a later row is not mistaken for the script that is already
    // stuck from an earlier one.
    const std::string path = "/pac/endless" + std::to_string(++number) + ".pac";
    vqxtest::Answer answer;
    answer.body = c.body;
    answer.delaySeconds = c.delaySeconds;
    answer.streamBytes = c.streamBytes;
    // The filler consists of whole comment lines, and that row's body ends in a line feed, so the
    // text stays a valid script however much of it arrives. The row therefore tests the time limit
    // and not a syntax error.
    answer.streamUnit = "// comment\n";
    answer.streamBytesPerSecond = 1e6;
    service().script(path, answer);
    const std::string script = service().httpUrl() + path;
    writeSettings(kScript, "", "", script);
    useSystemProxy();
    const struct {
      int status;
      const char* reason;
    } calls[] = {{c.firstStatus, c.firstReason}, {c.secondStatus, c.secondReason}};
    // The order matters: the first call meets a fresh script and has to wait for it, the second
    // finds it still running and must say so with its own reason.
    for (const auto& call : calls) {
      const Clock::time_point start = Clock::now();
      RestErrorInfo info;
      EXPECT_EQ(statusCheck(info, service().httpsUrl()), VQX_E_TRANSFER);
      // The cast drops fractions, so 20.9 s counts as 20 and still passes. The bound leaves some 5
      // s above the call's limit for a slow machine.
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
      EXPECT_LE(seconds, 20) << "the call's limit is 15 s";
      EXPECT_EQ(info.status, call.status) << info.message;
      EXPECT_NE(std::string(info.message).find(call.reason), std::string::npos) << info.message;
      EXPECT_NE(std::string(info.message).find(path), std::string::npos) << info.message;
      // The service is not reset in this test, so the zero covers all calls made so far, not just
      // this one. SetUp's status answer is still in place, so a direct call would have succeeded
      // and been noticed.
      EXPECT_EQ(arrivals("/r3_zul/status"), 0u);
    }
  }
}
#endif  // _WIN32

}  // namespace
