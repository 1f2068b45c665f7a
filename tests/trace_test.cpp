// The masked trace at debug level 7, as a caller reads it on standard error, against the test
// service: secret headers in every spelling an answer may use, their folded continuation lines,
// and the refresh token wherever the configured refresh path puts it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "VantQixRestClient.h"
#include "library_env.h"
#include "test_helpers.h"
#include "transport/debug_trace.h"

namespace {

using vqxtest::Answer;
using vqxtest::RecordedRequest;

class TraceTest : public vqxtest::LibraryFixture {
 protected:
  // The trace of `work` at level 7.
  static std::string traceOf(const std::function<void()>& work) {
    setDebugLevel(7);
    std::string trace = vqxtest::captureStderr(work);
    setDebugLevel(0);
    return trace;
  }
};

// The test service writes each header as name + ": " + value + CRLF, so a name that ends in
// blanks puts them before the colon, and a value with CRLF and a blank folds it.
TEST_F(TraceTest, AnswerHeadersAreMaskedInEverySpellingAndTheirFoldedLines) {
  const struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> hidden;  // never in the trace
    std::vector<std::string> shown;   // in the trace as written here
  } cases[] = {
      {"a blank before the colon",
       {{"Set-Cookie ", "id=SECRET-BLANK"}},
       {"SECRET-BLANK"},
       {"< Set-Cookie : ********\r\n"}},
      {"a tab before the colon",
       {{"X-Auth-Token\t", "SECRET-TAB"}},
       {"SECRET-TAB"},
       {"< X-Auth-Token\t: ********\r\n"}},
      {"blanks and tabs, any case",
       {{"sEt-CoOkIe \t ", "SECRET-MIXED"}},
       {"SECRET-MIXED"},
       {"< sEt-CoOkIe \t : ********\r\n"}},
      {"folded lines of a secret header",
       {{"X-Api-Key", "SECRET-FIRST\r\n\tSECRET-FOLD-1\r\n   SECRET-FOLD-2"}},
       {"SECRET-FIRST", "SECRET-FOLD-1", "SECRET-FOLD-2"},
       {"< X-Api-Key: ********\r\n< \t********\r\n<    ********\r\n"}},
      {"a folded line of a header spelt with a blank",
       {{"Cookie ", "a=1\r\n SECRET-FOLD-3"}},
       {"SECRET-FOLD-3"},
       {"< Cookie : ********\r\n<  ********\r\n"}},
      {"an empty first line, the value folded",
       {{"Authorization-Info", "\r\n\tSECRET-FOLD-4"}},
       {"SECRET-FOLD-4"},
       {"< \t********\r\n"}},
      // The mask follows the header it continues, not the one before: readable headers and
      // their folded lines stay readable.
      {"a readable header after a secret one",
       {{"Set-Cookie", "SECRET-BEFORE"}, {"X-Note", "first\r\n\tREADABLE-FOLD"}},
       {"SECRET-BEFORE"},
       {"< X-Note: first\r\n< \tREADABLE-FOLD\r\n"}},
  };
  const std::string url = service().httpsUrl() + "/traced";
  const char* noLines[] = {nullptr};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    Answer answer = vqxtest::json(200, "{}");
    answer.headers = c.headers;
    service().script("/traced", answer);
    const std::string trace = traceOf([&] {
      int32_t status = 0;
      char* body = nullptr;
      EXPECT_EQ(genericRestCall("GET", url.c_str(), noLines, nullptr, &status, &body), VQX_OK);
      EXPECT_EQ(status, 200);
      freeRestCallData(body);
    });
    // The trace did cover the answer's head.
    ASSERT_NE(trace.find("< HTTP/1.1 200"), std::string::npos) << trace;
    for (const std::string& secret : c.hidden) {
      EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " leaked:\n" << trace;
    }
    for (const std::string& line : c.shown) {
      EXPECT_NE(trace.find(line), std::string::npos) << "no " << line << " in:\n" << trace;
    }
  }
}

// libcurl hands an answer's head to the trace one line per call: what a folded line continues
// is only known from the call before. The state belongs to the handle's trace, across calls.
TEST(TraceMaskState, FoldedLinesFollowTheHeaderOfTheCallBefore) {
  vqx::TraceMask mask;
  const struct {
    vqx::TraceStream stream;
    const char* in;
    const char* out;
  } calls[] = {
      {vqx::TraceStream::kAnswerHead, "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n"},
      {vqx::TraceStream::kAnswerHead, "Set-Cookie: a\r\n", "Set-Cookie: ********\r\n"},
      // libcurl's own text between two header lines continues no header.
      {vqx::TraceStream::kText, " Mark bundle\n", " Mark bundle\n"},
      {vqx::TraceStream::kAnswerHead, "\tfolded\r\n", "\t********\r\n"},
      // A request head in between has a state of its own.
      {vqx::TraceStream::kRequestHead, "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {vqx::TraceStream::kAnswerHead, " folded again\r\n", " ********\r\n"},
      {vqx::TraceStream::kAnswerHead, "Accept: x\r\n", "Accept: x\r\n"},
      {vqx::TraceStream::kAnswerHead, " readable\r\n", " readable\r\n"},
      {vqx::TraceStream::kAnswerHead, "Cookie: c\r\n", "Cookie: ********\r\n"},
      // The blank line ends the head: a line after it continues nothing.
      {vqx::TraceStream::kAnswerHead, "\r\n", "\r\n"},
      {vqx::TraceStream::kAnswerHead, " after\r\n", " after\r\n"},
  };
  for (const auto& call : calls) {
    const vqx::SecretString masked = mask.mask(call.in, call.stream);
    EXPECT_EQ(std::string(masked.data(), masked.size()), call.out) << call.in;
  }
}

// A token document of the service's, with the two tokens.
std::string storedContext(const std::string& access, const std::string& refresh) {
  return vqxtest::base64(R"({"version":"3","access_token":")" + access +
                         R"(","refresh_token_blob":")" + refresh +
                         R"(","creation_time":1700000000,"expires_in":3600})");
}

TEST_F(TraceTest, TheRefreshTokenIsMaskedWhereverTheRefreshPathPutsIt) {
  const struct Case {
    const char* refreshPath;  // null: the default, "...?refresh_token="
    const char* requestLine;  // the masked request line
  } cases[] = {
      {nullptr, "> POST /auth/v1/authentication?refresh_token=******** HTTP/1.1\r\n"},
      {"/auth/v1/refresh/", "> POST /auth/v1/refresh/******** HTTP/1.1\r\n"},
      // A query parameter whose name says nothing of a token.
      {"/renew?grant=", "> POST /renew?grant=******** HTTP/1.1\r\n"},
      {"/renew/", "> POST /renew/******** HTTP/1.1\r\n"},
  };
  // Escaped on its way into the URL: its %-escapes are what the trace would show.
  const std::string refresh = "REFRESH-SECRET+in/path=";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refreshPath == nullptr ? "default" : c.refreshPath);
    service().reset();
    ASSERT_EQ(setConfiguration(
                  service().caFile().c_str(), nullptr, nullptr,
                  c.refreshPath == nullptr ? vqxtest::kDefaultRefreshPath : c.refreshPath, 0),
              VQX_OK);
    AuthContext context{};
    ASSERT_EQ(importAuthContext(storedContext("ACCESS-SECRET", refresh).c_str(), &context), VQX_OK);
    const std::string trace = traceOf([&] {
      RestErrorInfo error{};
      // Unscripted, the service answers 404: the request line is what matters here.
      EXPECT_EQ(refreshToken(service().host().c_str(), "cust", "dom", nullptr, &context, &error),
                VQX_E_HTTP);
    });
    const std::vector<RecordedRequest> seen = service().requests();
    ASSERT_EQ(seen.size(), 1u);
    // The token did travel in the URL, so its absence from the trace means something.
    ASSERT_NE(seen[0].target.find("REFRESH-SECRET%2Bin%2Fpath%3D"), std::string::npos)
        << seen[0].target;
    EXPECT_NE(trace.find(c.requestLine), std::string::npos) << trace;
    for (const char* secret : {"REFRESH-SECRET", "ACCESS-SECRET"}) {
      EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " leaked:\n" << trace;
    }
  }
}

}  // namespace
