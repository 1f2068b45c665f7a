// Process-wide library start for the suites and the per-test return to known settings.
#include "library_env.h"

#include <cstring>

#include "VantQixRestClient.h"

namespace vqxtest {

int initLibraryOnce() {
  static const int status = initZULRestClient();
  return status;
}

void restoreLibraryDefaults() {
  const std::string ca = TestService::get().caFile();
  EXPECT_EQ(VQX_OK, setConfiguration(ca.c_str(), kDefaultApiBasePath, kDefaultAuthPath,
                                     kDefaultRefreshPath, 0));
  setDebugLevel(0);
  EXPECT_EQ(VQX_OK, setProxySettings(nullptr));
}

void LibraryFixture::SetUpTestSuite() {
  TestService::get();  // start the service before the library reads its CA path
  ASSERT_EQ(VQX_OK, initLibraryOnce());
  restoreLibraryDefaults();
}

void LibraryFixture::SetUp() {
  ASSERT_EQ(VQX_OK, initLibraryOnce());
  service().reset();
  restoreLibraryDefaults();
}

int LibraryFixture::statusThroughHttpsProxy(const std::string& proxy, RestErrorInfo& error) {
  ProxySettings settings{};
  settings.flags = PROXY_ENABLED | PROXY_AUTH_NONE;
  settings.port = service().port(proxy);
  std::strcpy(settings.host, "https://localhost");
  EXPECT_EQ(setProxySettings(&settings), VQX_OK);
  const int status = getQIXCloudRestAPIStatus(service().httpUrl().c_str(), &error);
  EXPECT_EQ(setProxySettings(nullptr), VQX_OK);
  return status;
}

}  // namespace vqxtest
