// The library frame without a network: process-wide values, session identifiers, the bounded
// copy, the error body parser and the error record's two paths.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "VantQixRestClient.h"
#include "base/bounded_copy.h"
#include "test_helpers.h"
#include "transport/error_info.h"
#include "transport/service_config.h"

namespace {

// Calls the library's frame functions directly and compares what they return and write with
// literal values. The identifier and configuration tests work on process-wide state, so order
// matters there: the all-zero identifier has to be read before any init, and configuration changes
// are undone by a fixture. The copy, parser and error record tests are mostly tables of inputs and
// expected results. Before a call they usually fill the output with a pattern, so that a field the
// library left alone can be told from one it wrote.
bool isBase64Text(const std::string& text) {
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') {
      return false;
    }
  }
  return true;
}

TEST(SessionId, ZerosBeforeInitThenFreshBase64PerInit) {
  // This suite's first test: nothing has initialised the library yet in this process.
  char id[64];
  // The buffer is longer than the identifier and holds no terminator, so the comparison passes
  // only if the call itself ends the text after its 32 characters.
  std::memset(id, 'z', sizeof id);
  getCurrentSessionId(id);
  EXPECT_STREQ(id, "00000000000000000000000000000000");

  // A set keeps equal texts once, so three rounds leave three entries only if no identifier came
  // back a second time.
  std::set<std::string> seen;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(initZULRestClient(), VQX_OK);
    getCurrentSessionId(id);
    const std::string text(id);
    EXPECT_EQ(text.size(), 32u);
    EXPECT_TRUE(isBase64Text(text)) << text;
    seen.insert(text);
    deinitZULRestClient();
  }
  EXPECT_EQ(seen.size(), 3u) << "each init draws a new identifier";
  getCurrentSessionId(nullptr);  // ignored, must not crash
}

// One repeat among the 100 draws would leave 99 entries. The length is checked on a single
// identifier, the first in the set's sort order.
TEST(SessionId, FreshIdentifiersDiffer) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.insert(vqx::freshSessionId());
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.begin()->size(), 32u);
}

// serviceConfig() gives a reference to the one configuration of the process. SetUp copies it by
// value and TearDown assigns it back, also after a failed ASSERT, so values set in one test don't
// reach the next.
class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = vqx::serviceConfig(); }
  void TearDown() override { vqx::serviceConfig() = saved_; }
  vqx::ServiceConfig saved_;
};

// Holds only while nothing earlier in the process has changed the configuration outside this
// fixture.
TEST_F(ConfigurationTest, DefaultsOfAFreshProcess) {
  const vqx::ServiceConfig& c = vqx::serviceConfig();
  EXPECT_STREQ(c.caFilePath, "cacert.pem");
  EXPECT_STREQ(c.apiBasePath, "/r3_zul/v1/zul/core/");
  EXPECT_STREQ(c.authPath, "/auth/v1/authentication");
  EXPECT_STREQ(c.refreshPath, "/auth/v1/authentication?refresh_token=");
  EXPECT_STREQ(c.statusPath, "/r3_zul/status");
  EXPECT_STREQ(c.versionPath, "/auth/v1/");
  EXPECT_EQ(c.configFlags, 0);
  EXPECT_EQ(c.debugLevel, 0);
}

TEST_F(ConfigurationTest, NullAndEmptyTextsKeepValuesFlagsAlwaysReplaced) {
  // All four texts get values other than the defaults first, so a kept value can be told from one
  // reset to its default. The flag set here has to be gone after the second call, which passes 0.
  ASSERT_EQ(setConfiguration("/tmp/ca.pem", "/api/", "/auth", "/refresh?t=", CONFIG_NO_TLS_VERIFY),
            VQX_OK);
  EXPECT_EQ(setConfiguration(nullptr, "", nullptr, "", 0), VQX_OK);
  // A reference, not a copy: the checks after the later setConfiguration call read the new values
  // through it.
  const vqx::ServiceConfig& c = vqx::serviceConfig();
  EXPECT_STREQ(c.caFilePath, "/tmp/ca.pem");
  EXPECT_STREQ(c.apiBasePath, "/api/");
  EXPECT_STREQ(c.authPath, "/auth");
  EXPECT_STREQ(c.refreshPath, "/refresh?t=");
  EXPECT_EQ(c.configFlags, 0);
  EXPECT_TRUE(vqx::tlsVerifyEnabled());

  // A value is replaced whole, never merged with the old one.
  ASSERT_EQ(setConfiguration("c", nullptr, nullptr, nullptr, CONFIG_DIRECT_AUTH), VQX_OK);
  // The new text is shorter than the old "/tmp/ca.pem", so a copy without its terminator would
  // show up here as "ctmp/ca.pem".
  EXPECT_STREQ(c.caFilePath, "c");
  EXPECT_TRUE(vqx::directAuthEnabled());
}

TEST_F(ConfigurationTest, TextLongerThanItsFieldIsRefusedAndOldValueKept) {
  ASSERT_EQ(setConfiguration("keep.pem", nullptr, nullptr, nullptr, 0), VQX_OK);
  // 1023 characters and the terminator still fit, one more does not. Each text is judged by
  // itself: the call returns VQX_OK, stores the base path and leaves the refused CA path as it
  // was.
  const std::string fits(1023, 'a');
  const std::string tooLong(1024, 'b');
  EXPECT_EQ(setConfiguration(tooLong.c_str(), fits.c_str(), nullptr, nullptr, 0), VQX_OK);
  EXPECT_STREQ(vqx::serviceConfig().caFilePath, "keep.pem");
  EXPECT_EQ(std::string(vqx::serviceConfig().apiBasePath), fits);
}

// Each call hands back what the one before it stored, negative levels included. The direct write
// of 0 makes the first returned value known.
TEST_F(ConfigurationTest, DebugLevelReturnsThePreviousLevel) {
  vqx::serviceConfig().debugLevel = 0;
  EXPECT_EQ(setDebugLevel(7), 0);
  EXPECT_EQ(setDebugLevel(6), 7);
  EXPECT_EQ(setDebugLevel(-3), 6);
  EXPECT_EQ(setDebugLevel(0), -3);
}

// The size counts the terminator: "abcd" into 4 bytes leaves "abc" and reports VQX_E_TOO_LONG, and
// a size of 1 has room for the terminator alone. A text that is too long is thus cut and still
// terminated, not refused.
TEST(BoundedCopy, Table) {
  struct Case {
    const char* source;
    std::size_t size;
    const char* expected;
    int status;
  } cases[] = {
      {"", 1, "", VQX_OK},
      {"a", 1, "", VQX_E_TOO_LONG},
      {"abc", 4, "abc", VQX_OK},
      {"abcd", 4, "abc", VQX_E_TOO_LONG},
      {"abc", 3, "ab", VQX_E_TOO_LONG},
      {"abc", 100, "abc", VQX_OK},
  };
  for (const Case& c : cases) {
    char field[128];
    std::memset(field, '#', sizeof field);
    EXPECT_EQ(vqx::boundedCopy(field, c.size, c.source), c.status) << c.source << "/" << c.size;
    EXPECT_STREQ(field, c.expected);
    // The largest size in the table is 100 and the buffer has 128 bytes, so this index stays
    // inside it.
    EXPECT_EQ(field[c.size], '#') << "wrote past the size it was given";
  }
  char field[4] = "xyz";
  EXPECT_EQ(vqx::boundedCopy(nullptr, 4, "a"), VQX_E_NULL_TEXT);
  EXPECT_EQ(vqx::boundedCopy(field, 4, nullptr), VQX_E_NULL_TEXT);
  EXPECT_STREQ(field, "xyz");
  // Size 2 would otherwise cut "xyz" to "x" and report VQX_E_TOO_LONG; with source and target the
  // same, neither happens.
  EXPECT_EQ(vqx::boundedCopy(field, 2, field), VQX_OK) << "same address is a no-op";
  EXPECT_STREQ(field, "xyz");
}

TEST(ParseApiError, Table) {
  const std::string long2000(2000, 'm');
  struct Case {
    std::string body;
    int status;
    int code;
    int httpStatus;
    std::string message;
    std::string developerMessage;
  } cases[] = {
      {R"({"code":1001,"status":404,"message":"Not here","developer_message":"dev"})", VQX_OK, 1001,
       404, "Not here", "dev"},
      {R"({"message":"m","developer_message":"first","developers_message":"second"})", VQX_OK, -1,
       -1, "m", "second"},
      {R"({"developers_message":"only plural"})", VQX_OK, -1, -1, "", "only plural"},
      {"<html><body>Internal error</body></html>", VQX_OK, -1, -1, "", ""},
      {"[1,2,3]", VQX_OK, -1, -1, "", ""},
      {R"("just a string")", VQX_OK, -1, -1, "", ""},
      // Members of another type read as absent rather than throwing.
      {R"({"code":"1001","status":{},"message":42,"developer_message":[1]})", VQX_OK, -1, -1, "",
       ""},
      // Numbers as JsonCpp's asInt reads them: a real in range cut toward zero, else absent.
      {R"({"code":1.5,"status":4000000000,"message":null,"developers_message":null})", VQX_OK, 1,
       -1, "", ""},
      {R"({"code":-2.9,"status":404.7})", VQX_OK, -2, 404, "", ""},
      {R"({"code":2147483648.0,"status":"404"})", VQX_OK, -1, -1, "", ""},
      // Booleans as asInt reads them, as every reader of an integer does.
      {R"({"code":true,"status":false})", VQX_OK, 1, 0, "", ""},
      {R"({"code":12.0,"status":500})", VQX_OK, 12, 500, "", ""},
      // A text with a NUL would be reported cut at it: it counts as absent.
      {R"({"code":3,"message":"a\u0000b","developer_message":"d\u0000"})", VQX_OK, 3, -1, "", ""},
      {R"({"developer_message":"kept","developers_message":"\u0000"})", VQX_OK, -1, -1, "", "kept"},
      {R"({"message":")" + long2000 + R"(","developer_message":"dropped"})", VQX_E_TOO_LONG, -1, -1,
       std::string(1022, 'm'), ""},
      // Cut short or nested past the parser's limit: what came before is still reported.
      {R"({"code":7,"message":"busy","x":[1,)", VQX_OK, 7, -1, "busy", ""},
      {R"({"code":7,"status":503,"message":"busy","x":)" + std::string(1500, '[') +
           std::string(1500, ']') + R"(,"developer_message":"after"})",
       VQX_OK, 7, 503, "busy", ""},
      {R"(/**/{"code":7,"message":"busy","x":)", VQX_OK, 7, -1, "busy", ""},
      // A member named twice, anywhere: the body says two things, none of its fields is taken.
      {R"({"code":1,"message":"first","code":2})", VQX_OK, -1, -1, "", ""},
      {R"({"code":7,"status":503,"x":[{"a":1,"a":1}],"message":"busy"})", VQX_OK, -1, -1, "", ""},
      {std::string(20000, '['), VQX_OK, -1, -1, "", ""},
  };
  for (const Case& c : cases) {
    ApiError error;
    std::memset(&error, 'q', sizeof error);
    EXPECT_EQ(vqx::parseApiError(c.body.c_str(), &error), c.status) << c.body;
    EXPECT_EQ(error.code, c.code) << c.body;
    EXPECT_EQ(error.status, c.httpStatus) << c.body;
    EXPECT_EQ(std::string(error.message), c.message) << c.body;
    EXPECT_EQ(std::string(error.developerMessage), c.developerMessage) << c.body;
  }
}

// Differs from a body that doesn't parse, which returns VQX_OK and resets the fields: here the
// caller's record stays as it was, byte for byte.
TEST(ParseApiError, EmptyOrNullTextWritesNothing) {
  ApiError error;
  std::memset(&error, 'q', sizeof error);
  const ApiError before = error;
  EXPECT_EQ(vqx::parseApiError("", &error), VQX_E_INVALID_ARG);
  EXPECT_EQ(vqx::parseApiError(nullptr, &error), VQX_E_INVALID_ARG);
  EXPECT_EQ(std::memcmp(&error, &before, sizeof error), 0);
}

TEST(FillErrorInfo, HttpAnswerFillsStatusBodyRequestIdAndApiError) {
  vqx::RestResponse response;
  // This flag marks the code as an HTTP status; the tests that leave it unset get the code treated
  // as libcurl's.
  response.completed = true;
  response.code = 404;
  response.body = R"({"code":1001,"status":404,"message":"gone"})";
  RestErrorInfo info = vqxtest::patternedErrorRecord();
  EXPECT_EQ(vqx::fillErrorInfo(response, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", &info), VQX_E_HTTP);
  EXPECT_EQ(info.status, 404);
  EXPECT_EQ(std::string(info.message), response.body);
  EXPECT_STREQ(info.requestId, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  EXPECT_EQ(info.apiError.code, 1001);
  EXPECT_EQ(info.apiError.status, 404);
  EXPECT_STREQ(info.apiError.message, "gone");
}

// Cutting the body doesn't change the result: it stays VQX_E_HTTP, not the parser's
// VQX_E_TOO_LONG.
TEST(FillErrorInfo, LongBodyIsCutAndEmptyBodyLeavesApiErrorAlone) {
  vqx::RestResponse response;
  response.completed = true;
  response.code = 500;
  response.body = std::string(5000, 'b');
  RestErrorInfo info = vqxtest::patternedErrorRecord();
  EXPECT_EQ(vqx::fillErrorInfo(response, nullptr, &info), VQX_E_HTTP);
  EXPECT_EQ(std::string(info.message), std::string(1022, 'b'));
  EXPECT_EQ(info.requestId[0], 'x') << "no request id given, none written";

  // Even a 2xx code gives VQX_E_HTTP, since the function records a completed answer without
  // judging its status.
  response.code = 204;
  response.body.clear();
  // Patterned again because the first call wrote into the record; 777 and 888 below are the
  // pattern's own values, still in place.
  info = vqxtest::patternedErrorRecord();
  EXPECT_EQ(vqx::fillErrorInfo(response, "id", &info), VQX_E_HTTP);
  EXPECT_STREQ(info.message, "");
  EXPECT_EQ(info.apiError.code, 777);
  EXPECT_EQ(info.apiError.status, 888);
}

TEST(FillErrorInfo, LibcurlCodesAboveNinetyThreeAreTransferFailures) {
  // 94 (CURLE_AUTH_ERROR) and 97 (CURLE_PROXY) exist in this libcurl: they are not HTTP answers.
  for (int code : {6, 7, 28, 56, 94, 97, 99}) {
    vqx::RestResponse response;
    response.code = code;
    response.body = "libcurl text";
    RestErrorInfo info = vqxtest::patternedErrorRecord();
    const RestErrorInfo before = info;
    // An identifier is passed but must not be stored: a transfer failure writes only the status
    // and the message, as the two byte comparisons below check.
    EXPECT_EQ(vqx::fillErrorInfo(response, "id", &info), VQX_E_TRANSFER) << code;
    EXPECT_EQ(info.status, code);
    EXPECT_STREQ(info.message, "libcurl text");
    EXPECT_EQ(std::memcmp(info.requestId, before.requestId, sizeof info.requestId), 0);
    EXPECT_EQ(std::memcmp(&info.apiError, &before.apiError, sizeof info.apiError), 0);
  }
}

// The one transfer failure here that also fills apiError: status takes the proxy's 407, code the
// offered schemes, and message the realm. An offer of 0 is still written as code 0, while an empty
// realm leaves the message alone.
TEST(FillErrorInfo, RefusedProxyAuthenticationReportsOfferedSchemes) {
  struct Case {
    int offered;
    std::string proxyRealm;
    int bits;
    std::string realm;
  } cases[] = {
      {0xC0, "", 0xC0, "keep"},
      {0x20, "\"Corporate proxy\"", 0x20, "\"Corporate proxy\""},
      {0x20, "", 0x20, "keep"},
      {0, "", 0, "keep"},
  };
  for (const Case& c : cases) {
    vqx::RestResponse response;
    response.code = 67;
    response.body = "HTTP/1.1 407 Proxy Authentication Required";
    response.proxy.connectStatus = 407;
    response.proxy.offeredSchemes = c.offered;
    response.proxy.basicRealm = c.proxyRealm;
    RestErrorInfo info = vqxtest::patternedErrorRecord();
    // A known text in the message field shows whether an empty realm left it untouched or
    // overwrote it with an empty string.
    std::strcpy(info.apiError.message, "keep");
    EXPECT_EQ(vqx::fillErrorInfo(response, nullptr, &info), VQX_E_TRANSFER);
    EXPECT_EQ(info.status, 67);
    EXPECT_STREQ(info.message, "HTTP/1.1 407 Proxy Authentication Required");
    EXPECT_EQ(info.apiError.status, 407);
    EXPECT_EQ(info.apiError.code, c.bits);
    EXPECT_EQ(std::string(info.apiError.message), c.realm);
  }
}

}  // namespace
