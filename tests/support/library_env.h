// Common starting point for suites that call the library against the test service.
//
// LibraryFixture::SetUpTestSuite initialises the library once per process and points its CA
// bundle at the test service's CA. Before every test, SetUp puts back what earlier tests may
// have changed: the service's scripts and records are dropped, the proxy is switched off, the
// four configurable paths get their defaults again, the flags become 0 and the debug level 0.
//
// Usage:
//   class UnlockTest : public vqxtest::LibraryFixture {};
//   TEST_F(UnlockTest, Sends...) { service().script(...); ... service().requests() ... }
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "test_service.h"
#include "transport/service_config.h"

namespace vqxtest {

// The library's default paths, which setConfiguration cannot be told to restore with nulls.
using vqx::kDefaultApiBasePath;
using vqx::kDefaultAuthPath;
using vqx::kDefaultRefreshPath;

// Calls initZULRestClient the first time only; returns its status of that first call.
int initLibraryOnce();

// setConfiguration(test CA, default paths, 0), setDebugLevel(0), setProxySettings(nullptr).
// Failures are reported as GoogleTest failures of the running test.
void restoreLibraryDefaults();

class LibraryFixture : public ::testing::Test {
 public:
  static void SetUpTestSuite();

 protected:
  void SetUp() override;
  static TestService& service() { return TestService::get(); }
  // A status check of the service's plain-HTTP listener through its TLS listener `proxy` as an
  // https:// proxy; the proxy is switched off again afterwards.
  static int statusThroughHttpsProxy(const std::string& proxy, RestErrorInfo& error);
};

}  // namespace vqxtest
