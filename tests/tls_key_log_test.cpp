// No TLS key log is written, whatever the environment says. With SSLKEYLOGFILE set, libcurl
// opens that file at its global initialisation and would write the secrets of every TLS
// connection to it, with which anyone holding a capture of the traffic reads the passwords,
// tokens and document keys in it. So the suite sets it before the library initialises libcurl,
// makes HTTPS calls directly and through an https:// proxy, and finds the file empty.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "VantQixRestClient.h"
#include "library_env.h"
#include "test_helpers.h"

namespace {

std::string g_keyLog;

class TlsKeyLog : public vqxtest::LibraryFixture {
 public:
  static void SetUpTestSuite() {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    g_keyLog =
        (std::filesystem::temp_directory_path() / ("vqx-keylog-" + std::to_string(stamp) + ".txt"))
            .string();
    vqxtest::setEnvironment("SSLKEYLOGFILE", g_keyLog);
    LibraryFixture::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    vqxtest::unsetEnvironment("SSLKEYLOGFILE");
    std::error_code ignored;
    std::filesystem::remove(g_keyLog, ignored);
  }
};

TEST_F(TlsKeyLog, IsNeverWrittenDirectOrThroughAnHttpsProxy) {
  // libcurl made the file when it was initialised: the environment reached it.
  ASSERT_TRUE(std::filesystem::exists(g_keyLog)) << g_keyLog;
  service().script("/r3_zul/status", vqxtest::json(200, "{}"));
  RestErrorInfo error{};
  EXPECT_EQ(getQIXCloudRestAPIStatus(service().host().c_str(), &error), VQX_OK)
      << error.status << " " << error.message;

  ProxySettings settings{};
  settings.flags = PROXY_ENABLED | PROXY_AUTH_NONE;
  settings.port = service().port("https");
  std::strcpy(settings.host, "https://localhost");
  ASSERT_EQ(setProxySettings(&settings), VQX_OK);
  EXPECT_EQ(getQIXCloudRestAPIStatus(service().httpUrl().c_str(), &error), VQX_OK)
      << error.status << " " << error.message;
  ASSERT_EQ(setProxySettings(nullptr), VQX_OK);
  EXPECT_EQ(service().requests().size(), 2u);

  EXPECT_EQ(vqxtest::readTextFile(g_keyLog), "");
}

}  // namespace
