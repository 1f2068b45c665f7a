// A failing random source is never reported as success: the proxy password is not stored in
// clear under the flag that says it is masked, and no identifier is made of the zeroed buffer
// a failed draw leaves. The failures are injected where the random bytes come from, the
// platform's GenerateRandom.
#include "platform/random_failure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "library_env.h"
#include "platform/process_lock.h"
#include "transport/proxy_settings.h"

namespace {

// Base64 of 24 zero bytes: what a failed draw would have become.
constexpr char kZeroIdentifier[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// More failures than any caller retries.
constexpr int kAlwaysFails = 1000;

class RandomFailure : public vqxtest::LibraryFixture {
 protected:
  void TearDown() override { vqx::platform::failNextRandomDraws(0); }

  static std::string sessionId() {
    char id[64] = {};
    getCurrentSessionId(id);
    return id;
  }

  static ProxySettings proxyRecord(const char* host, int flags, const char* password) {
    ProxySettings settings{};
    settings.flags = flags;
    settings.port = 3128;
    std::strcpy(settings.host, host);
    std::strcpy(settings.user, "proxyuser");
    std::strcpy(settings.password, password);
    return settings;
  }

  // What a request would use, and whether the store says it is masked.
  static std::string storedHost(bool& scrambled) {
    {
      vqx::platform::ProxyLockGuard lock;
      scrambled = vqx::proxyStoreLocked().proxyScrambled == 1;
    }
    vqx::ProxyCopy copy;
    copy.take();
    return copy.settings().host;
  }
};

TEST_F(RandomFailure, SetProxySettingsRefusesARecordItCannotMask) {
  const ProxySettings before = proxyRecord("proxy-before", PROXY_AUTH_NONE, "");
  ASSERT_EQ(setProxySettings(&before), VQX_OK);
  const struct {
    const char* label;
    int flags;
    const char* password;
    int status;
  } cases[] = {
      {"Basic with a password", PROXY_AUTH_BASIC, "pw", VQX_E_RANDOM},
      {"NTLM with a password", PROXY_AUTH_NTLM, "pw", VQX_E_RANDOM},
      {"Negotiate with a password", PROXY_AUTH_NEGOTIATE, "pw", VQX_E_RANDOM},
      // Nothing to mask: no pad is drawn, and the record is stored in clear as always.
      {"Negotiate without a password", PROXY_AUTH_NEGOTIATE, "", VQX_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(setProxySettings(&before), VQX_OK);
    vqx::platform::failNextRandomDraws(kAlwaysFails);
    const ProxySettings next = proxyRecord("proxy-next", c.flags, c.password);
    EXPECT_EQ(setProxySettings(&next), c.status);
    vqx::platform::failNextRandomDraws(0);
    bool scrambled = true;
    EXPECT_EQ(storedHost(scrambled), c.status == VQX_OK ? "proxy-next" : "proxy-before");
    EXPECT_FALSE(scrambled) << "nothing masked is stored";
  }
  // With the source back, the same record is stored masked.
  const ProxySettings masked = proxyRecord("proxy-next", PROXY_AUTH_BASIC, "pw");
  ASSERT_EQ(setProxySettings(&masked), VQX_OK);
  bool scrambled = false;
  EXPECT_EQ(storedHost(scrambled), "proxy-next");
  EXPECT_TRUE(scrambled);
  {
    vqx::platform::ProxyLockGuard lock;
    EXPECT_NE(std::memcmp(&vqx::proxyStoreLocked().settings, &masked, sizeof masked), 0);
  }
  ASSERT_EQ(setProxySettings(nullptr), VQX_OK);
}

TEST_F(RandomFailure, InitRetriesThenKeepsThePreviousSessionId) {
  ASSERT_EQ(initZULRestClient(), VQX_OK);
  const std::string first = sessionId();
  ASSERT_EQ(first.size(), 32u);

  vqx::platform::failNextRandomDraws(1);  // one failure: the retry draws a new one
  EXPECT_EQ(initZULRestClient(), VQX_OK);
  const std::string second = sessionId();
  EXPECT_NE(second, first);
  EXPECT_NE(second, kZeroIdentifier);
  EXPECT_EQ(second.size(), 32u);

  vqx::platform::failNextRandomDraws(kAlwaysFails);
  EXPECT_EQ(initZULRestClient(), VQX_OK);
  vqx::platform::failNextRandomDraws(0);
  EXPECT_EQ(sessionId(), second);
  // Every init here is undone; the fixture's own stays.
  for (int i = 0; i < 3; ++i) deinitZULRestClient();
  ASSERT_EQ(vqxtest::initLibraryOnce(), VQX_OK);
}

TEST_F(RandomFailure, ARequestCarriesThePreviousIdentifierNotAZeroOne) {
  service().script("/generic", vqxtest::json(200, "{}"));
  const std::string url = service().httpsUrl() + "/generic";
  const char* noLines[] = {nullptr};
  int32_t status = 0;
  char* body = nullptr;
  vqx::platform::failNextRandomDraws(kAlwaysFails);
  EXPECT_EQ(genericRestCall("GET", url.c_str(), noLines, "", &status, &body), VQX_OK);
  vqx::platform::failNextRandomDraws(0);
  freeRestCallData(body);
  const std::vector<vqxtest::RecordedRequest> seen = service().requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string sent = seen[0].header("x-tolm-session-id");
  EXPECT_NE(sent, kZeroIdentifier);
  EXPECT_EQ(sent, sessionId());
}

}  // namespace
