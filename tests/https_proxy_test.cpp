// An https:// proxy is trusted on the caller's CA file alone, as the service is, and
// CONFIG_NO_TLS_VERIFY switches its checks off as it does the service's. The test service's TLS
// listeners serve as the proxy: a plain-HTTP request through a proxy arrives there as a request
// with an absolute URL, and the service answers it by its path.
#include <gtest/gtest.h>
#ifdef __linux__
#include <sys/stat.h>
#endif

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#ifdef __linux__
#include "fifo_watchdog_posix.h"
#endif
#include "library_env.h"
#include "test_helpers.h"

namespace {

class HttpsProxy : public vqxtest::LibraryFixture {};

TEST_F(HttpsProxy, IsVerifiedAgainstTheCallersCaFileOnly) {
  const struct {
    const char* label;
    const char* proxy;  // the listener serving as the proxy
    bool otherCa;       // the caller's CA file is the one that signed "https_other_ca"
    int flags;
    int status;       // of the call
    int errorStatus;  // RestErrorInfo::status when it fails
  } cases[] = {
      {"proxy certificate from the caller's CA", "https", false, 0, VQX_OK, 0},
      {"the other CA named by the caller", "https_other_ca", true, 0, VQX_OK, 0},
      {"proxy certificate from another CA", "https_other_ca", false, 0, VQX_E_TRANSFER, 60},
      {"the caller's CA did not sign it", "https", true, 0, VQX_E_TRANSFER, 60},
      {"proxy certificate for another host", "https_wrong_host", false, 0, VQX_E_TRANSFER, 60},
      {"another CA, verification off", "https_other_ca", false, CONFIG_NO_TLS_VERIFY, VQX_OK, 0},
      {"another host, verification off", "https_wrong_host", false, CONFIG_NO_TLS_VERIFY, VQX_OK,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    service().script("/r3_zul/status", vqxtest::json(200, "{}"));
    const std::string caFile = c.otherCa ? service().otherCaFile() : service().caFile();
    ASSERT_EQ(setConfiguration(caFile.c_str(), nullptr, nullptr, nullptr, c.flags), VQX_OK);
    RestErrorInfo error{};
    EXPECT_EQ(statusThroughHttpsProxy(c.proxy, error), c.status)
        << error.status << " " << error.message;
    if (c.status != VQX_OK) {
      EXPECT_EQ(error.status, c.errorStatus) << error.message;
      EXPECT_TRUE(service().requests().empty()) << "nothing went through an untrusted proxy";
    } else {
      const std::vector<vqxtest::RecordedRequest> seen = service().requests();
      EXPECT_EQ(seen.size(), 1u);
      if (seen.empty()) continue;
      EXPECT_EQ(seen[0].listener, c.proxy);
      EXPECT_EQ(seen[0].target, service().httpUrl() + "/r3_zul/status");
    }
  }
}

#ifdef __linux__
// Through an https:// proxy libcurl loads the CA file itself, for both hops: a CA path that
// names no regular file must not reach its blocking open.
TEST_F(HttpsProxy, ACaPathThatIsNoFileIs77AtOnce) {
  const std::string folder = vqxtest::makeTemporaryFolder("vqx-https-proxy");
  ASSERT_FALSE(folder.empty());
  const std::string fifo = folder + "/ca.pem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), folder + "/missing.pem"}) {
    SCOPED_TRACE(path);
    service().reset();
    ASSERT_EQ(setConfiguration(path.c_str(), nullptr, nullptr, nullptr, 0), VQX_OK);
    vqxtest::FifoWatchdog watchdog(fifo);
    RestErrorInfo error{};
    EXPECT_EQ(statusThroughHttpsProxy("https", error), VQX_E_TRANSFER);
    EXPECT_FALSE(watchdog.stop()) << "the call waited for a writer";
    EXPECT_EQ(error.status, 77) << error.message;
    EXPECT_TRUE(service().requests().empty());
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
#endif

}  // namespace
