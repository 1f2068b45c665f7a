// CONFIG_SYSTEM_PROXY: the proxy environment variables read as libcurl reads them, looked up
// by the request skeleton and handed to libcurl explicitly, through the lab's real squids.
#include "transport/system_proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "library_env.h"
#include "proxy_lab.h"
#include "test_helpers.h"

namespace {

using vqx::SystemProxy;

// The variables a lookup table case sees.
const std::map<std::string, std::string>* g_variables = nullptr;

const char* tableLookup(const char* name) {
  const auto found = g_variables->find(name);
  return found == g_variables->end() ? nullptr : found->second.c_str();
}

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
    EXPECT_EQ(proxy.proxied, c.host != nullptr);
    if (c.host != nullptr) {
      EXPECT_EQ(proxy.host, c.host);
      EXPECT_EQ(proxy.port, c.port);
    }
    if (c.failure != nullptr) {
      EXPECT_NE(proxy.failure.find(c.failure), std::string::npos) << proxy.failure;
      EXPECT_EQ(proxy.failure.find("secret"), std::string::npos) << "no value in the text";
    } else {
      EXPECT_EQ(proxy.failure, "");
    }
  }
}

TEST(SystemProxyLookup, ABypassListOfTenThousandEntries) {
  std::string list;
  for (int i = 0; i < 10000; ++i) list += "host" + std::to_string(i) + ".example,";
  const std::map<std::string, std::string> variables = {{"https_proxy", "p:1"}, {"no_proxy", list}};
  EXPECT_FALSE(lookUp("https://host9999.example", variables).proxied);
  EXPECT_TRUE(lookUp("https://host10000.example", variables).proxied);
}

#ifndef _WIN32
// Under Wine the system's proxy is the user's Internet settings, which the library does not
// read yet: the environment does not apply there, so these run on Linux alone.

class SystemProxyWire : public vqxtest::LibraryFixture {
 protected:
  static constexpr const char* kVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                               "HTTP_PROXY",  "all_proxy",   "ALL_PROXY",
                                               "no_proxy",    "NO_PROXY"};
  void SetUp() override {
    vqxtest::LibraryFixture::SetUp();
    ASSERT_TRUE(lab().ready()) << lab().error();
    lab().useTicket(true);
    clearVariables();
    service().script("/r3_zul/status", vqxtest::json(200, "{\"status\":\"up\"}"));
  }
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
  int statusCheck(RestErrorInfo& info, const std::string& url) {
    info = RestErrorInfo{};
    return getQIXCloudRestAPIStatus(url.c_str(), &info);
  }
  std::size_t originArrivals() const {
    std::size_t count = 0;
    for (const auto& r : service().requests()) count += r.target == "/r3_zul/status";
    return count;
  }
};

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
    service().reset();
    service().script("/r3_zul/status", vqxtest::json(200, "{\"status\":\"up\"}"));
    clearVariables();
    if (c.proxy != nullptr) {
      vqxtest::setEnvironment(c.plainHttp ? "http_proxy" : "https_proxy", proxyUrl(c.proxy));
    }
    if (c.bypass) vqxtest::setEnvironment("no_proxy", "example.invalid,localhost");
    lab().useTicket(c.ticket);
    ASSERT_EQ(setConfiguration(service().caFile().c_str(), nullptr, nullptr, nullptr, c.flags),
              VQX_OK);
    const std::string name = c.proxy != nullptr ? c.proxy : vqxtest::kSquidOpen;
    const std::size_t before = lab().eventCount(name);
    RestErrorInfo info;
    EXPECT_EQ(statusCheck(info, c.plainHttp ? service().httpUrl() : service().httpsUrl()), c.status)
        << info.status << " " << info.message;
    if (c.status != VQX_OK) {
      EXPECT_EQ(info.status, c.errorStatus) << info.message;
      EXPECT_EQ(info.apiError.status, 407);
      EXPECT_NE(info.apiError.code, 0) << "the schemes the proxy offered";
      EXPECT_EQ(originArrivals(), 0u);
    } else {
      EXPECT_EQ(originArrivals(), 1u);
    }
    if (c.proxyOutcome != nullptr) {
      const auto seen = lab().eventsSince(name, before);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().outcome, c.proxyOutcome);
      if (std::string(c.proxyOutcome) == "forwarded" && name == vqxtest::kSquidNegotiate) {
        EXPECT_NE(seen.back().user.find(vqxtest::kKerberosUser), std::string::npos)
            << seen.back().user;
      }
    } else {
      EXPECT_EQ(lab().eventCount(name), before) << "nothing went through the proxy";
    }
  }
}

TEST_F(SystemProxyWire, TheCallersProxyComesFirst) {
  vqxtest::setEnvironment("https_proxy", proxyUrl(vqxtest::kSquidBasic));
  const ProxySettings settings =
      lab().settings(vqxtest::kSquidOpen, PROXY_ENABLED | PROXY_AUTH_NONE);
  ASSERT_EQ(setProxySettings(&settings), VQX_OK);
  ASSERT_EQ(
      setConfiguration(service().caFile().c_str(), nullptr, nullptr, nullptr, CONFIG_SYSTEM_PROXY),
      VQX_OK);
  const std::size_t basicBefore = lab().eventCount(vqxtest::kSquidBasic);
  const std::size_t openBefore = lab().eventCount(vqxtest::kSquidOpen);
  RestErrorInfo info;
  EXPECT_EQ(statusCheck(info, service().httpsUrl()), VQX_OK) << info.message;
  EXPECT_FALSE(lab().eventsSince(vqxtest::kSquidOpen, openBefore).empty());
  EXPECT_EQ(lab().eventCount(vqxtest::kSquidBasic), basicBefore);
}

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
    EXPECT_NE(std::string(info.message).find("https_proxy"), std::string::npos) << info.message;
    EXPECT_EQ(std::string(info.message).find("pw"), std::string::npos) << info.message;
    EXPECT_EQ(service().requests().size(), 0u);
  }
}

#endif  // !_WIN32

}  // namespace
