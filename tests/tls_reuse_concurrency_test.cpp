// The shared TLS state under load: 64 threads make calls against an nginx peer while one
// thread keeps switching the proxy settings and another keeps replacing the CA bundle on disk
// (always with a bundle that signs the server's certificate). Every
// call must succeed, sessions must still be resumed, and once the bundle no longer signs the
// certificate the next call fails. Runs under ThreadSanitizer (label "concurrency").
#include <gtest/gtest.h>
#ifdef _WIN32
// winsock2.h before windows.h, as libcurl's header needs; sorting would swap them.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VantQixRestClient.h"
#include "library_env.h"
#include "nginx_peer.h"
#include "proxy_lab.h"
#include "test_helpers.h"

namespace {

using vqxtest::NginxPeer;

constexpr int kThreads = 64;
constexpr int kCallsPerThread = 8;
// A new bundle version starts every session cache afresh, so it changes less often than the
// proxy, whose routes keep caches of their own.
constexpr auto kProxyPause = std::chrono::milliseconds(15);
constexpr auto kBundlePause = std::chrono::milliseconds(100);
constexpr long kMaxHelperRounds = 20000;  // bounds the helpers if the workers hang

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out.good();
}

// A new file renamed over the old one in one step, so that the name never stands empty
// (std::filesystem's rename on Windows removes the old file first). Windows refuses to replace
// a file while anyone has it open, as OpenSSL has while it reads the bundle: a few tries, a
// moment apart.
bool replaceByRename(const std::string& path, const std::string& text) {
  const std::string next = path + ".next";
  if (!writeText(next, text)) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
#ifdef _WIN32
    if (MoveFileExA(next.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
#else
    if (std::rename(next.c_str(), path.c_str()) == 0) return true;
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

class TlsReuseConcurrencyTest : public vqxtest::LibraryFixture {};

TEST_F(TlsReuseConcurrencyTest, CallsSucceedWhileTheProxyAndTheBundleChange) {
  vqxtest::ProxyLab& lab = vqxtest::ProxyLab::get();
  ASSERT_TRUE(lab.ready()) << lab.error();
  NginxPeer::Options options;
  options.sslProtocols = "TLSv1.3";
  options.signingCa = NginxPeer::testServiceCa();
  options.serverLines = NginxPeer::fixedAnswer("/r3_zul/status", 200, "{}");
  NginxPeer nginx(options);

  const std::string folder = vqxtest::makeTemporaryFolder("vqx-tls-load");
  ASSERT_FALSE(folder.empty());
  const std::string caPath = folder + "/ca.pem";
  const std::string testCa = vqxtest::readTextFile(service().caFile());
  const std::string otherCa = vqxtest::readTextFile(service().otherCaFile());
  ASSERT_FALSE(testCa.empty());
  // Two versions that both sign the certificate, of different sizes.
  const std::string versions[] = {testCa, "# second version\n" + testCa};
  ASSERT_TRUE(writeText(caPath, versions[0]));
  ASSERT_EQ(setConfiguration(caPath.c_str(), nullptr, nullptr, nullptr, 0), VQX_OK);

  const ProxySettings squid = lab.settings(vqxtest::kSquidBasic, PROXY_ENABLED | PROXY_AUTH_BASIC,
                                           vqxtest::kBasicUser, vqxtest::kBasicPassword);
  const std::size_t proxiedBefore = lab.eventCount(vqxtest::kSquidBasic);
  std::atomic<bool> stop{false};
  std::atomic<long> proxySwitches{0}, bundleChanges{0};
  std::atomic<int> helperProblems{0};

  std::thread proxySwitcher([&] {
    for (long i = 0; i < kMaxHelperRounds && !stop; ++i) {
      if (setProxySettings(i % 2 == 0 ? &squid : nullptr) != VQX_OK) ++helperProblems;
      ++proxySwitches;
      std::this_thread::sleep_for(kProxyPause);
    }
  });
  // By rename only: a file rewritten in place is briefly empty, and a request that reads it
  // then rightly finds no certificate (the in-place case has its own test).
  std::thread bundleReplacer([&] {
    for (long i = 0; i < kMaxHelperRounds && !stop; ++i) {
      const std::string& text = versions[(i + 1) % 2];
      if (!replaceByRename(caPath, text)) ++helperProblems;
      ++bundleChanges;
      std::this_thread::sleep_for(kBundlePause);
    }
  });

  std::vector<std::vector<std::pair<int, int>>> failures(kThreads);
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int call = 0; call < kCallsPerThread; ++call) {
          RestErrorInfo info{};
          const int result = getQIXCloudRestAPIStatus(nginx.host().c_str(), &info);
          if (result != VQX_OK) failures[t].push_back({result, info.status});
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  proxySwitcher.join();
  bundleReplacer.join();
  EXPECT_EQ(helperProblems.load(), 0);
  ASSERT_EQ(setProxySettings(nullptr), VQX_OK);

  // Windows lets a file that is being replaced refuse to open for a moment; the library then
  // keeps the bundle it read last until the new one reads whole, so no call fails there either.
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& [result, status] : failures[t]) {
      ADD_FAILURE() << "thread " << t << ": result " << result << ", status " << status;
    }
  }
  const std::size_t calls = static_cast<std::size_t>(kThreads) * kCallsPerThread;
  const std::vector<vqxtest::NginxLogLine> lines = nginx.waitForLog(calls);
  EXPECT_EQ(lines.size(), calls);
  std::size_t resumed = 0;
  for (const vqxtest::NginxLogLine& line : lines) resumed += line.sessionReused ? 1 : 0;
  const std::size_t proxied = lab.eventCount(vqxtest::kSquidBasic) - proxiedBefore;
  EXPECT_GT(resumed, 0u) << "no session was resumed under load";
  EXPECT_GT(proxied, 0u) << "no call went through the proxy";
  EXPECT_GT(proxySwitches.load(), 1);
  EXPECT_GT(bundleChanges.load(), 1);
  std::printf(
      "[ figures  ] %zu calls from %d threads in %.1f s: %zu resumed; %ld proxy switches, %ld "
      "bundle changes, %zu proxy events\n",
      calls, kThreads, seconds, resumed, proxySwitches.load(), bundleChanges.load(), proxied);

  // With sessions in the cache, a bundle that does not sign the certificate ends the calls.
  const std::size_t before = nginx.log().size();
  ASSERT_TRUE(replaceByRename(caPath, otherCa));
  RestErrorInfo info{};
  EXPECT_EQ(getQIXCloudRestAPIStatus(nginx.host().c_str(), &info), VQX_E_TRANSFER);
  EXPECT_EQ(info.status, 60);
  EXPECT_EQ(nginx.log().size(), before);
  std::filesystem::remove_all(folder);
}

}  // namespace
