// Faults of the network and the server, as a request meets them: cut connections, stalls,
// silent TLS peers, unusual framing and large answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VantQixRestClient.h"
#include "base/library_state.h"
#include "library_env.h"
#include "transport/rest_handler.h"
#include "transport/service_request.h"

namespace {

using vqxtest::Answer;

class FaultsTest : public vqxtest::LibraryFixture {
 protected:
  // A handler with a short limit, so that stalls cost a second, not fifteen.
  vqx::RestResponse get(const std::string& baseUrl, const std::string& resource,
                        uint32_t timeout = 2) {
    vqx::RestHandler handler(baseUrl);
    handler.timeoutSeconds = timeout;
    handler.setTlsOptionsFromConfig();
    return handler.httpGet(resource);
  }
};

TEST_F(FaultsTest, BrokenAnswersBecomeTransferFailuresWithOneAttempt) {
  struct Case {
    const char* name;
    Answer answer;
    int code;  // 0: any libcurl failure
  } cases[] = {
      {"reset mid body",
       [] {
         Answer a = vqxtest::json(200, std::string(100000, 'x'));
         a.dropMidBody = true;
         return a;
       }(),
       0},
      {"headers then stall past the limit",
       [] {
         Answer a = vqxtest::json(200, "{}");
         a.stallAfterHeadersSeconds = 5;
         return a;
       }(),
       28},
      {"no status line before the limit",
       [] {
         Answer a = vqxtest::json(200, "{}");
         a.delaySeconds = 5;
         return a;
       }(),
       28},
  };
  for (const Case& c : cases) {
    service().reset();
    service().script("/fault", c.answer);
    const vqx::RestResponse response = get(service().httpsUrl(), "/fault");
    EXPECT_FALSE(response.completed) << c.name;
    if (c.code != 0) {
      EXPECT_EQ(response.code, c.code) << c.name;
    }
    EXPECT_GT(response.code, 0) << c.name;
    EXPECT_EQ(response.body, curl_easy_strerror(static_cast<CURLcode>(response.code))) << c.name;
    EXPECT_EQ(service().requests().size(), 1u) << c.name << ": a failed request is not repeated";
  }
}

TEST_F(FaultsTest, TlsPeerThatNeverAnswersTheHandshakeTimesOut) {
  const vqx::RestResponse response = get(service().url("tls_silent"), "/", 1);
  EXPECT_FALSE(response.completed);
  EXPECT_EQ(response.code, 28);
}

TEST_F(FaultsTest, ChunkedAndLargeBodiesArriveWhole) {
  std::string large(6 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  Answer chunked = vqxtest::json(200, "{\"chunked\":\"yes, in two pieces\"}");
  chunked.chunked = true;
  service().script("/chunked", chunked);
  service().script("/large", vqxtest::json(200, large));

  const vqx::RestResponse a = get(service().httpsUrl(), "/chunked");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, chunked.body);
  const vqx::RestResponse b = get(service().httpsUrl(), "/large");
  EXPECT_EQ(b.code, 200);
  EXPECT_EQ(b.body.size(), large.size());
  EXPECT_TRUE(b.body == large);
}

TEST_F(FaultsTest, HtmlErrorPageReachesTheErrorRecordAsText) {
  const std::string page = "<html><head><title>502 Bad Gateway</title></head></html>";
  service().script("/r3_zul/status", Answer{502, {{"Content-Type", "text/html"}}, page});
  RestErrorInfo info;
  std::memset(&info, 0, sizeof info);
  EXPECT_EQ(getQIXCloudRestAPIStatus(service().host().c_str(), &info), VQX_E_HTTP);
  EXPECT_EQ(info.status, 502);
  EXPECT_EQ(std::string(info.message), page);
  EXPECT_EQ(info.apiError.code, -1);
  EXPECT_EQ(info.apiError.status, -1);
}

}  // namespace
