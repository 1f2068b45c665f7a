// libcurl's memory functions are the library's wiping ones whatever the order of the library's
// calls: libcurl counts its initialisations and keeps the functions of the one that found it
// uninitialised, and curl_easy_init initialises it with the C runtime's plain ones. Each case
// runs a sequence of calls from an uninitialised libcurl and leaves it so (every initialisation
// it made undone), since nothing can reset libcurl's functions once a plain init kept them.
//
// No server: a status check to a loopback port nobody listens on runs a whole request (easy
// handle, transfer, code 7), and decodeEscapedURL makes libcurl allocate on its own.
#include "transport/curl_memory.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "test_helpers.h"

namespace {

// A request to a loopback port nobody listens on.
void callTheService() {
  const std::string host = "http://127.0.0.1:" + std::to_string(vqxtest::freeLoopbackPort());
  RestErrorInfo error{};
  EXPECT_EQ(getQIXCloudRestAPIStatus(host.c_str(), &error), VQX_E_TRANSFER);
  EXPECT_EQ(error.status, 7) << error.message;
}

void decodeSomething() {
  char* decoded = nullptr;
  ASSERT_EQ(decodeEscapedURL("a%20b", &decoded), VQX_OK);
  EXPECT_STREQ(decoded, "a b");
  freeRestCallData(decoded);
}

struct Step {
  const char* name;
  std::function<void()> run;
};

const Step kInit{"init", [] { ASSERT_EQ(initZULRestClient(), VQX_OK); }};
const Step kDeinit{"deinit", [] { deinitZULRestClient(); }};
const Step kCall{"a request", callTheService};
const Step kDecode{"decodeEscapedURL", decodeSomething};
const Step kStrayCleanup{"a stray curl_global_cleanup", [] { curl_global_cleanup(); }};

struct Order {
  const char* label;
  std::vector<Step> steps;
  std::vector<Step> undo;  // after the check: back to an uninitialised libcurl
};

TEST(CurlMemory, TheWipingFunctionsStayWhateverTheOrderOfTheLibrarysCalls) {
  const Order orders[] = {
      {"init, a call after deinit, init again", {kInit, kDeinit, kCall, kInit}, {kDeinit}},
      {"a call before init, then init", {kCall, kInit}, {kDeinit}},
      {"a decode before init, then init", {kDecode, kInit}, {kDeinit}},
      {"a decode after deinit, then init", {kInit, kDeinit, kDecode, kInit}, {kDeinit}},
      // The host program's cleanup takes the library's initialisation away: the call then holds
      // libcurl for itself, with the library's functions.
      {"init, a stray curl_global_cleanup, then a call", {kInit, kStrayCleanup, kCall}, {}},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.label);
    for (const Step& step : order.steps) {
      SCOPED_TRACE(step.name);
      step.run();
    }
    EXPECT_TRUE(vqx::curlMemoryIsWiped());
    // And still after one more request.
    callTheService();
    EXPECT_TRUE(vqx::curlMemoryIsWiped());
    for (const Step& step : order.undo) step.run();
  }
}

// Another component's curl_easy_init between deinit and init keeps the plain functions for good:
// the library cannot prevent it, initZULRestClient still succeeds, and the trace says so.
TEST(CurlMemory, AnotherComponentsEarlierInitIsReportedAtDebugLevel7) {
  for (const int level : {7, 0}) {
    SCOPED_TRACE("debug level " + std::to_string(level));
    ASSERT_EQ(initZULRestClient(), VQX_OK);
    deinitZULRestClient();
    CURL* other = curl_easy_init();  // initialises libcurl with the plain functions
    ASSERT_NE(other, nullptr);
    const int previous = setDebugLevel(level);
    testing::internal::CaptureStderr();
    const int status = initZULRestClient();
    const std::string trace = testing::internal::GetCapturedStderr();
    setDebugLevel(previous);
    EXPECT_EQ(status, VQX_OK);
    EXPECT_FALSE(vqx::curlMemoryIsWiped());
    const bool reported = trace.find(
                              "libcurl was initialised by another component before "
                              "initZULRestClient") != std::string::npos;
    EXPECT_EQ(reported, level == 7) << trace;
    deinitZULRestClient();
    curl_easy_cleanup(other);
    curl_global_cleanup();  // the other component's implicit initialisation
    // With nothing else holding libcurl, the library's functions are back at the next init,
    // and there is nothing to report.
    setDebugLevel(7);
    testing::internal::CaptureStderr();
    ASSERT_EQ(initZULRestClient(), VQX_OK);
    const std::string clean = testing::internal::GetCapturedStderr();
    setDebugLevel(previous);
    EXPECT_TRUE(vqx::curlMemoryIsWiped());
    EXPECT_EQ(clean, "");
    deinitZULRestClient();
  }
}

}  // namespace
