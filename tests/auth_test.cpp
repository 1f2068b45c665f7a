// Sign-in, token refresh and the authentication context: the readers without a network, then
// the two requests as the test service receives them, and the trace that must not show a
// secret.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "auth/auth_context.h"
#include "auth/auth_request.h"
#include "json_strings.h"
#include "library_env.h"
#include "platform/vqx_crypt.h"
#include "test_helpers.h"

namespace {

using vqxtest::Answer;
using vqxtest::RecordedRequest;

constexpr int64_t kCreation = 1700000000;
constexpr int64_t kDay = 86400;
constexpr int64_t kTwentyDays = 1728000;
constexpr const char* kAuthPath = "/auth/v1/authentication";

// `text` as a JSON string literal.
std::string jsonText(const std::string& text) {
  std::string quoted =
      vqxtest::plainString(Json::FastWriter().write(Json::Value(vqxtest::jsonString(text))));
  quoted.pop_back();  // the writer's line feed
  return quoted;
}

// A token whose middle part holds `payload`, in the URL-safe alphabet or in standard Base64.
std::string handToken(const std::string& payload, bool urlSafe) {
  return "eyJhbGciOiJub25lIn0." + vqxtest::base64(payload, urlSafe) + ".c2ln";
}

// A context full of a byte pattern, so that a field nobody wrote shows.
AuthContext patterned() {
  AuthContext context;
  std::memset(&context, 0x5a, sizeof context);
  return context;
}

AuthContext zeroed() {
  AuthContext context;
  std::memset(&context, 0, sizeof context);
  return context;
}

RestErrorInfo untouchedError() {
  RestErrorInfo info;
  std::memset(&info, 0x5a, sizeof info);
  info.message[0] = info.requestId[0] = info.apiError.message[0] = '\0';
  info.apiError.developerMessage[0] = '\0';
  return info;
}

bool sameBytes(const void* a, const void* b, std::size_t size) {
  return std::memcmp(a, b, size) == 0;
}

std::string percentDecoded(const std::string& text) {
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &length);
  std::string out(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  return out;
}

// ------------------------------------------------------------------------------------------
// The stored blob and the plain token answer
// ------------------------------------------------------------------------------------------

struct ContextFields {
  std::string version, accessToken, refreshTokenText;
  int64_t creationTime, accessExpiry, refreshExpiry, tokenExpiry;
};

void expectFields(const AuthContext& c, const ContextFields& want, const std::string& label) {
  EXPECT_EQ(c.version, want.version) << label;
  EXPECT_EQ(c.accessToken, want.accessToken) << label;
  EXPECT_EQ(c.refreshTokenText, want.refreshTokenText) << label;
  EXPECT_EQ(c.creationTime, want.creationTime) << label;
  EXPECT_EQ(c.accessExpiry, want.accessExpiry) << label;
  EXPECT_EQ(c.refreshExpiry, want.refreshExpiry) << label;
  EXPECT_EQ(c.tokenExpiry, want.tokenExpiry) << label;
  EXPECT_STREQ(c.userId, "") << label;
}

TEST(ImportAuthContext, BlobDocumentsTable) {
  const std::string v126(126, 'v'), v127(127, 'v');
  const std::string t2046(2046, 't'), t2047(2047, 't');
  const std::string base = R"("version":"2","access_token":"at-1","refresh_token_blob":"rt-1")";
  const int64_t C = kCreation;
  struct Case {
    std::string name, document;
    int status;
    ContextFields want;  // fields a failing step did not reach stay zero
  } cases[] = {
      {"four members",
       "{" + base + R"(,"creation_time":1700000000})",
       VQX_OK,
       {"2", "at-1", "rt-1", C, C + kDay, C + kTwentyDays, C + kTwentyDays}},
      {"expires_in",
       "{" + base + R"(,"creation_time":1700000000,"expires_in":60})",
       VQX_OK,
       {"2", "at-1", "rt-1", C, C + kDay, C + kTwentyDays, C + 60}},
      {"own lifetimes",
       "{" + base +
           R"(,"creation_time":1700000000,"access_ttl":3600,"refresh_ttl":7200,"expires_in":null})",
       VQX_OK,
       {"2", "at-1", "rt-1", C, C + 3600, C + 7200, C + 7200}},
      {"null times",
       "{" + base + R"(,"creation_time":null,"access_ttl":null,"refresh_ttl":null})",
       VQX_OK,
       {"2", "at-1", "rt-1", 0, kDay, kTwentyDays, kTwentyDays}},
      {"integral fraction",
       "{" + base + R"(,"creation_time":3600.0})",
       VQX_OK,
       {"2", "at-1", "rt-1", 3600, 3600 + kDay, 3600 + kTwentyDays, 3600 + kTwentyDays}},
      {"no access token",
       R"({"version":"2","refresh_token_blob":"rt-1","creation_time":5})",
       VQX_OK,
       {"2", "", "rt-1", 5, 5 + kDay, 5 + kTwentyDays, 5 + kTwentyDays}},
      {"null version",
       R"({"version":null,"access_token":"at-1"})",
       VQX_OK,
       {"", "at-1", "", 0, kDay, kTwentyDays, kTwentyDays}},
      {"not JSON at all",
       "just some text",
       VQX_OK,
       {"", "", "", 0, kDay, kTwentyDays, kTwentyDays}},
      {"126-character version",
       R"({"version":")" + v126 + R"("})",
       VQX_OK,
       {v126, "", "", 0, kDay, kTwentyDays, kTwentyDays}},
      {"2046-character token",
       R"({"access_token":")" + t2046 + R"("})",
       VQX_OK,
       {"", t2046, "", 0, kDay, kTwentyDays, kTwentyDays}},
      {"null access token",
       R"({"version":"2","access_token":null,"refresh_token_blob":"r"})",
       VQX_E_INVALID_ARG,
       {"2", "", "", 0, 0, 0, 0}},
      {"null refresh token",
       R"({"version":"2","access_token":"a","refresh_token_blob":null})",
       VQX_E_INVALID_ARG,
       {"2", "a", "", 0, 0, 0, 0}},
      {"127-character version",
       R"({"version":")" + v127 + R"(","access_token":"a"})",
       VQX_E_TOO_LONG,
       {v127.substr(0, 126), "", "", 0, 0, 0, 0}},
      {"2047-character token",
       R"({"access_token":")" + t2047 + R"(","refresh_token_blob":"r"})",
       VQX_E_TOO_LONG,
       {"", t2047.substr(0, 2046), "", 0, 0, 0, 0}},
      {"access token an object",
       R"({"version":"2","access_token":{"a":1}})",
       VQX_E_BAD_ANSWER,
       {"2", "", "", 0, 0, 0, 0}},
      {"access token a number",
       R"({"access_token":12})",
       VQX_E_BAD_ANSWER,
       {"", "", "", 0, 0, 0, 0}},
      {"version a number",
       R"({"version":2,"access_token":"a"})",
       VQX_E_BAD_ANSWER,
       {"", "", "", 0, 0, 0, 0}},
      {"creation time a text",
       "{" + base + R"(,"creation_time":"1700000000"})",
       VQX_E_BAD_ANSWER,
       {"2", "at-1", "rt-1", 0, 0, 0, 0}},
      // Times and lifetimes are read as JsonCpp's asInt64 / asInt read them: a real number in
      // range is cut toward zero.
      {"lifetime a fraction",
       "{" + base + R"(,"creation_time":9,"access_ttl":1.5})",
       VQX_OK,
       {"2", "at-1", "rt-1", 9, 10, 9 + kTwentyDays, 9 + kTwentyDays}},
      {"times as fractions",
       "{" + base + R"(,"creation_time":1700000000.9,"refresh_ttl":-0.5,"expires_in":59.99})",
       VQX_OK,
       {"2", "at-1", "rt-1", C, C + kDay, C, C + 59}},
      {"lifetime a real past 32 bits",
       "{" + base + R"(,"access_ttl":2147483648.0})",
       VQX_E_BAD_ANSWER,
       {"2", "at-1", "rt-1", 0, 0, 0, 0}},
      {"creation time a real of 2^63",
       "{" + base + R"(,"creation_time":9223372036854775808.0})",
       VQX_E_BAD_ANSWER,
       {"2", "at-1", "rt-1", 0, 0, 0, 0}},
      {"lifetime beyond 32 bits",
       "{" + base + R"(,"refresh_ttl":4294967296})",
       VQX_E_BAD_ANSWER,
       {"2", "at-1", "rt-1", 0, kDay, 0, 0}},
      {"expiry beyond 64 bits",
       "{" + base + R"(,"creation_time":9223372036854775807})",
       VQX_E_BAD_ANSWER,
       {"2", "at-1", "rt-1", INT64_MAX, 0, 0, 0}},
      // Booleans read as asInt64 and asInt read them, as every integer of every answer is.
      {"times as booleans",
       "{" + base + R"(,"creation_time":true,"access_ttl":false,"expires_in":true})",
       VQX_OK,
       {"2", "at-1", "rt-1", 1, 1, 1 + kTwentyDays, 2}},
      // A document cut short behind a comment, or naming a member twice, is not read at all.
      {"cut behind a block comment",
       "/**/{" + base + R"(,"creation_time":1700000000)",
       VQX_E_BAD_ANSWER,
       {"", "", "", 0, 0, 0, 0}},
      {"cut behind a line comment",
       " // x\n{" + base + ",",
       VQX_E_BAD_ANSWER,
       {"", "", "", 0, 0, 0, 0}},
      {"a token twice",
       "{" + base + R"(,"access_token":"at-2"})",
       VQX_E_BAD_ANSWER,
       {"", "", "", 0, 0, 0, 0}},
      {"a lifetime twice",
       "{" + base + R"(,"expires_in":60,"creation_time":5,"expires_in":6000})",
       VQX_E_BAD_ANSWER,
       {"", "", "", 0, 0, 0, 0}},
      {"whole behind comments",
       "/* a */ // b\r\n{" + base + R"(,"creation_time":1700000000} // c)",
       VQX_OK,
       {"2", "at-1", "rt-1", C, C + kDay, C + kTwentyDays, C + kTwentyDays}},
      {"document an array",
       R"([{"access_token":"a"}])",
       VQX_E_BAD_ANSWER,
       {"", "", "", 0, 0, 0, 0}},
      {"document a string", R"("access_token")", VQX_E_BAD_ANSWER, {"", "", "", 0, 0, 0, 0}},
      {"nested deeper than the parser goes",
       std::string(1200, '[') + std::string(1200, ']'),
       VQX_E_BAD_ANSWER,
       {"", "", "", 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    AuthContext context = patterned();
    const std::string blob = vqxtest::base64(c.document);
    ASSERT_LT(blob.size(), sizeof context.authBlob) << c.name;
    EXPECT_EQ(importAuthContext(blob.c_str(), &context), c.status) << c.name;
    EXPECT_EQ(context.authBlob, blob) << c.name;
    expectFields(context, c.want, c.name);
  }
}

TEST(ImportAuthContext, PlainTokenAnswersTable) {
  struct Case {
    std::string name, text;
    int status;
    std::string accessToken, refreshTokenText;
    bool timesSet;
  } cases[] = {
      {"both tokens", R"({"access_token":"plain-at","refresh_token":"plain-rt","expires_in":5})",
       VQX_OK, "plain-at", "plain-rt", true},
      {"no refresh token", R"({"access_token":"plain-at"})", VQX_E_INVALID_ARG, "plain-at", "",
       false},
      {"null access token", R"({"access_token":null,"refresh_token":"r"})", VQX_E_INVALID_ARG, "",
       "", false},
      {"access token an object", R"({"access_token":{},"refresh_token":"r"})", VQX_E_BAD_ANSWER, "",
       "", false},
      {"refresh token a number", R"({"access_token":"a","refresh_token":7})", VQX_E_BAD_ANSWER, "a",
       "", false},
      {"an array", R"([1,2,3])", VQX_E_BAD_ANSWER, "", "", false},
      {"not JSON either", "not base64, not json", VQX_E_INVALID_ARG, "", "", false},
      {"cut behind a comment", R"(/**/{"access_token":"a","refresh_token":"r")", VQX_E_BAD_ANSWER,
       "", "", false},
      {"a token twice", R"({"access_token":"a","refresh_token":"r","access_token":"b"})",
       VQX_E_BAD_ANSWER, "", "", false},
      // Fewer than four characters cannot be Base64 of anything: refused before any reading.
      {"three characters", "{ }", VQX_E_EMPTY_BLOB, "", "", false},
  };
  for (const Case& c : cases) {
    AuthContext context = patterned();
    const int64_t before = std::time(nullptr);
    EXPECT_EQ(importAuthContext(c.text.c_str(), &context), c.status) << c.name;
    const int64_t after = std::time(nullptr);
    EXPECT_EQ(context.authBlob, c.text) << c.name;
    EXPECT_EQ(context.accessToken, c.accessToken) << c.name;
    EXPECT_EQ(context.refreshTokenText, c.refreshTokenText) << c.name;
    EXPECT_STREQ(context.version, "") << c.name;
    if (c.timesSet) {
      EXPECT_GE(context.creationTime, before) << c.name;
      EXPECT_LE(context.creationTime, after) << c.name;
      EXPECT_EQ(context.accessExpiry, context.creationTime + kDay) << c.name;
      EXPECT_EQ(context.refreshExpiry, context.creationTime + kTwentyDays) << c.name;
      EXPECT_EQ(context.tokenExpiry, context.creationTime + kTwentyDays) << c.name;
    } else {
      EXPECT_EQ(context.creationTime, 0) << c.name;
      EXPECT_EQ(context.accessExpiry, 0) << c.name;
    }
  }
}

TEST(ImportAuthContext, RefusedArgumentsLeaveTheContextAlone) {
  AuthContext context = patterned();
  const AuthContext before = context;
  EXPECT_EQ(importAuthContext("", &context), VQX_E_INVALID_ARG);
  EXPECT_EQ(importAuthContext(nullptr, &context), VQX_E_INVALID_ARG);
  EXPECT_TRUE(sameBytes(&context, &before, sizeof context));
  EXPECT_EQ(importAuthContext("e30=", nullptr), VQX_E_INVALID_ARG);
}

TEST(ImportAuthContext, KeepsTheFirst4095Characters) {
  const std::string text(5000, 'x');
  AuthContext context = patterned();
  // 4095 characters are no Base64 text, and as JSON they hold no token.
  EXPECT_EQ(importAuthContext(text.c_str(), &context), VQX_E_INVALID_ARG);
  EXPECT_EQ(std::string(context.authBlob), text.substr(0, 4095));
}

// The readers are called directly by fuzzers and benchmarks, without the C boundary that would
// turn an exception into a status: they must return one themselves.
TEST(TokenReaders, ReturnStatusesWithoutTheBoundary) {
  const std::string deep = std::string(1500, '[') + std::string(1500, ']');
  const std::string deepObject = R"({"access_token":)" + deep + "}";
  struct Case {
    const char* name;
    std::function<int(AuthContext&)> read;
    int status;
  } cases[] = {
      {"usual answer nested too deep",
       [&](AuthContext& c) { return vqx::auth::readAuthAnswer(deep, false, &c); },
       VQX_E_BAD_ANSWER},
      {"direct answer nested too deep",
       [&](AuthContext& c) { return vqx::auth::readAuthAnswer(deepObject, true, &c); },
       VQX_E_BAD_ANSWER},
      {"blob nested too deep",
       [&](AuthContext& c) {
         vqxtest::setText(c.authBlob, vqxtest::base64(deep));
         return vqx::auth::parseAuthBlob(&c);
       },
       VQX_E_BAD_ANSWER},
      {"blob a number",
       [](AuthContext& c) {
         return vqx::auth::readAuthAnswer(R"({"zul_auth_blob":1})", false, &c);
       },
       VQX_E_BAD_ANSWER},
      {"direct token an array",
       [](AuthContext& c) {
         return vqx::auth::readAuthAnswer(R"({"access_token":[],"refresh_token":""})", true, &c);
       },
       VQX_E_BAD_ANSWER},
      {"token answer a number",
       [](AuthContext& c) { return vqx::auth::readTokenResponse(Json::Value(5), &c); },
       VQX_E_BAD_ANSWER},
      {"no context",
       [](AuthContext&) { return vqx::auth::readTokenResponse(Json::Value(), nullptr); },
       VQX_E_INVALID_ARG},
  };
  for (const Case& c : cases) {
    AuthContext context = zeroed();
    int status = VQX_OK;
    EXPECT_NO_THROW(status = c.read(context)) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
}

// A token document cut short or malformed before it closes (numbers the parser refuses
// included) is the wrong shape, never a sign-in with the members read before the fault.
TEST(TokenReaders, DocumentsCutShortOrMalformedHaveTheWrongShape) {
  const std::string whole =
      R"({"version":"3","access_token":"A","refresh_token_blob":"R","creation_time":1700000000,)"
      R"("expires_in":3600})";
  const std::string refusedNumbers[] = {"1e400", "-1e400", "1e999999999"};
  std::vector<std::pair<std::string, std::string>> blobs = {
      {"blob cut short", whole.substr(0, whole.size() - 8)}};
  for (const std::string& number : refusedNumbers) {
    std::string broken = whole;
    broken.replace(broken.find("1700000000"), 10, number);
    blobs.emplace_back("creation time " + number, broken);
  }
  for (const auto& [label, document] : blobs) {
    SCOPED_TRACE(label);
    AuthContext context = zeroed();
    const std::string answer = R"({"zul_auth_blob":")" + vqxtest::base64(document) + "\"}";
    EXPECT_EQ(vqx::auth::readAuthAnswer(answer, false, &context), VQX_E_BAD_ANSWER);
    EXPECT_STREQ(context.accessToken, "");
    // The direct flavour reads the token document as the answer itself.
    context = zeroed();
    EXPECT_EQ(vqx::auth::readAuthAnswer(document, true, &context), VQX_E_BAD_ANSWER);
    EXPECT_STREQ(context.accessToken, "");
  }
  // A token or blob holding a NUL would be stored cut at it: the wrong shape as well.
  const std::string withNul[] = {
      R"({"version":"3","access_token":"A\u0000B","refresh_token_blob":"R"})",
      R"({"version":"3","access_token":"A","refresh_token_blob":"R\u0000"})",
      R"({"version":"3\u0000","access_token":"A","refresh_token_blob":"R"})",
  };
  for (const std::string& document : withNul) {
    SCOPED_TRACE(document);
    AuthContext signedIn = zeroed();
    const std::string answer = R"({"zul_auth_blob":")" + vqxtest::base64(document) + "\"}";
    EXPECT_EQ(vqx::auth::readAuthAnswer(answer, false, &signedIn), VQX_E_BAD_ANSWER);
  }
  AuthContext blobWithNul = zeroed();
  EXPECT_EQ(vqx::auth::readAuthAnswer(R"({"zul_auth_blob":"eyJ9\u0000"})", false, &blobWithNul),
            VQX_E_BAD_ANSWER);
  AuthContext context = zeroed();
  EXPECT_EQ(vqx::auth::readAuthAnswer(R"({"zul_auth_blob":"eyJ2)", false, &context),
            VQX_E_BAD_ANSWER)
      << "the answer itself cut short";
}

// ------------------------------------------------------------------------------------------
// The user id inside the access token
// ------------------------------------------------------------------------------------------

TEST(ExtractUserId, HandMadeTokensTable) {
  const std::string withId = R"({"sub":"https:\/\/svc.test\/api\/users\/4711","n":1})";
  // Chosen so that its URL-safe Base64 needs both "-" and "_" and would need padding.
  const std::string urlSafeOnly = R"({"x":">>>???","self":"https:\/\/svc.test\/users\/u_9"})";
  struct Case {
    std::string name, token, userId;  // "previous": left as it was
  } cases[] = {
      {"standard alphabet, padded", handToken(withId, false), "4711"},
      {"URL-safe alphabet, unpadded", handToken(urlSafeOnly, true), "u_9"},
      {"leading and repeated dots", "..head..." + vqxtest::base64(withId) + "..sig", "4711"},
      {"ends at a brace", handToken(R"({"u":"\/users\/77"})", true), "77"},
      {"ends at a comma", handToken(R"({"u":["\/users\/88",1]})", true), "88"},
      {"delimiters skipped first", handToken(R"({"u":"\/users\/\"99\""})", true), "99"},
      {"nothing but delimiters", handToken(R"({"u":"\/users\/"})", true), "previous"},
      {"unescaped slashes", handToken(R"({"u":"/users/4711"})", true), "previous"},
      {"one part only", vqxtest::base64(withId), "previous"},
      {"a trailing dot", "head.", "previous"},
      {"middle part not Base64", "head.@@@@.sig", "previous"},
      {"empty token", "", "previous"},
  };
  for (const Case& c : cases) {
    AuthContext context = zeroed();
    vqxtest::setText(context.accessToken, c.token);
    vqxtest::setText(context.userId, "previous");
    vqx::auth::extractUserId(&context);
    EXPECT_EQ(context.userId, c.userId) << c.name << ": " << c.token;
  }
  // The URL-safe case really needs the URL-safe reading: the strict decoder refuses it.
  const std::string part = vqxtest::base64(urlSafeOnly, true);
  ASSERT_NE(part.find_first_of("-_"), std::string::npos);
  std::vector<unsigned char> out(part.size());
  int capacity = static_cast<int>(out.size());
  EXPECT_NE(Base64Decode(part.c_str(), static_cast<int>(part.size()), out.data(), &capacity), 0);
}

// The strict decoder under every blob reader: each length of text (the test helper's own
// encoder makes it), and a byte outside the alphabet in every position of a text, the last
// group's included, which must be refused with nothing decoded left in the output.
TEST(StrictBase64, DecodesEveryLengthAndRefusesAStrayByteAnywhere) {
  std::string bytes;
  for (int n = 0; n < 64; ++n) {
    if (n > 0) bytes += static_cast<char>((n * 151 + 7) & 0xFF);
    const std::string text = vqxtest::base64(bytes);
    std::vector<unsigned char> out(bytes.size() + 3, 0xAA);
    int capacity = static_cast<int>(out.size());
    const int status =
        Base64Decode(text.c_str(), static_cast<int>(text.size()), out.data(), &capacity);
    if (n == 0) {
      EXPECT_NE(status, 0) << "an empty text";
      continue;
    }
    ASSERT_EQ(status, 0) << n << " bytes: " << text;
    ASSERT_EQ(capacity, n) << text;
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), bytes) << text;
  }

  const std::string stray[] = {"=", "-", "_", " ", std::string(1, '\0'), "\x80", ".", "\xFF"};
  // 18 bytes: six whole groups; 17 and 16: the last group padded once and twice.
  for (const std::size_t length : {std::size_t(18), std::size_t(17), std::size_t(16)}) {
    const std::string text = vqxtest::base64(bytes.substr(0, length));
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (text[at] == '=') continue;  // padding that is already there
      for (const std::string& byte : stray) {
        // A "=" that only padding follows to the end is padding, a text of its own.
        if (byte == "=" && at + 2 >= text.size() &&
            text.find_first_not_of('=', at + 1) == std::string::npos) {
          continue;
        }
        std::string bad = text;
        bad[at] = byte[0];
        std::vector<unsigned char> out(length + 3, 0);
        int capacity = static_cast<int>(out.size());
        EXPECT_NE(Base64Decode(bad.data(), static_cast<int>(bad.size()), out.data(), &capacity), 0)
            << length << " bytes, byte " << static_cast<int>(byte[0]) << " at " << at;
        EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<long>(out.size()))
            << "decoded bytes left behind: " << length << " bytes, stray at " << at;
      }
    }
  }

  // The bits the padding drops must be zero: one canonical text per value.
  const struct {
    const char* text;
    bool canonical;
  } padding[] = {{"QQ==", true},  {"QR==", false},    {"QUI=", true},
                 {"QUJ=", false}, {"QUJD", true},     {"Q===", false},
                 {"=QUJ", false}, {"QUJDQQ==", true}, {"QUJDQR==", false}};
  for (const auto& c : padding) {
    unsigned char out[8] = {};
    int capacity = sizeof out;
    EXPECT_EQ(Base64Decode(c.text, static_cast<int>(std::strlen(c.text)), out, &capacity) == 0,
              c.canonical)
        << c.text;
  }
}

#ifndef _WIN32
// A token signed by PyJWT (Debian's python3-jwt). Its JSON encoder is told to escape
// slashes the way the service's writer does; the rest (alphabet, padding, signature) is the
// tool's own. Linux-only: the tool is a Linux program, which a Windows process under Wine
// cannot start through popen; the extraction it checks is the same code on both builds.
std::string toolMadeToken(const std::string& claimsJson) {
  const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const std::string script =
      "import json, os, jwt\n"
      "class Escaping(json.JSONEncoder):\n"
      "    def encode(self, o): return super().encode(o).replace('/', '\\\\/')\n"
      "claims = json.loads(os.environ['VQX_TEST_CLAIMS'])\n"
      "print(jwt.encode(claims, 'test-key-for-hs256', algorithm='HS256',"
      " json_encoder=Escaping))\n";
  char path[] = "/tmp/vqx-jwt-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  const bool written =
      write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  close(fd);
  std::string token;
  if (written) {
    setenv("VQX_TEST_CLAIMS", claimsJson.c_str(), 1);
    const std::string command = std::string(python) + " " + path + " 2>/dev/null";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) token += buffer;
      pclose(pipe);
    }
    unsetenv("VQX_TEST_CLAIMS");
  }
  unlink(path);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

TEST(ExtractUserId, TokensMadeByAJwtTool) {
  struct Case {
    std::string claims, userId;
  } cases[] = {
      {R"({"sub":"https://idp.test/users/4711","name":">>>???"})", "4711"},
      {R"({"iss":"https://idp.test/","sub":"https://svc.test/api/users/u-77_x","scope":"~~~"})",
       "u-77_x"},
      {R"({"links":{"self":"https://svc.test/users/42"},"nonce":"??>>"})", "42"},
  };
  for (const Case& c : cases) {
    const std::string token = toolMadeToken(c.claims);
    ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2)
        << "no token from python3-jwt (scripts/install-deps.sh installs it): " << token;
    const std::string middle =
        token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);
    ASSERT_NE(middle.find_first_of("-_"), std::string::npos) << "claims too tame: " << middle;
    // Through the whole reader: a stored blob that carries the tool's token.
    const std::string document = R"({"access_token":")" + token + R"(","refresh_token_blob":"r"})";
    AuthContext context = patterned();
    ASSERT_EQ(importAuthContext(vqxtest::base64(document).c_str(), &context), VQX_OK) << token;
    EXPECT_EQ(context.accessToken, token);
    EXPECT_EQ(context.userId, c.userId) << token;
  }
}
#endif  // !_WIN32

// ------------------------------------------------------------------------------------------
// The sign-in body
// ------------------------------------------------------------------------------------------

// The caller's bytes go out as they are: only the quotation mark, the backslash and control
// characters are escaped; bytes of 0x80 and above, valid UTF-8 or not, pass unchanged (a JSON
// library's writer would send "j\u00f6rg", and another password for a lone 0xE9).
TEST(SignInBody, SendsTheCallersBytes) {
  const std::string longControl(40, '\x01');
  std::string escapedControl;
  for (int i = 0; i < 40; ++i) escapedControl += "\\u0001";
  struct Case {
    std::string user, password;
    bool direct;
    std::string body;
  } cases[] = {
      {"alice", "pw", false, R"({"password":"pw","user":"alice"})"},
      {"alice@example.com", "pw", false, R"({"password":"pw","user":"alice@example.com"})"},
      {"alice@example.com", "pw", true, R"({"email":"alice@example.com","password":"pw"})"},
      {"bob", "quote\" back\\slash /slash", true,
       R"({"password":"quote\" back\\slash /slash","user":"bob"})"},
      {"tab\tnew\nline\r", "\b\f\x1f\x7f", false,
       R"({"password":"\b\f\u001f)"
       "\x7f"
       R"(","user":"tab\tnew\nline\r"})"},
      {"j\xC3\xB6rg", "p\xE9ss w", false, "{\"password\":\"p\xE9ss w\",\"user\":\"j\xC3\xB6rg\"}"},
      {"caf\xc3\xa9@x.test", "\xe2\x82\xac \xf0\x9f\x94\x91", true,
       "{\"email\":\"caf\xc3\xa9@x.test\",\"password\":\"\xe2\x82\xac \xf0\x9f\x94\x91\"}"},
      {"long@escape.test", longControl, true,
       R"({"email":"long@escape.test","password":")" + escapedControl + "\"}"},
  };
  for (const Case& c : cases) {
    vqx::SecretString body = "old content";
    vqx::auth::writeSignInBody(c.user.c_str(), c.password.c_str(), c.direct, body);
    EXPECT_EQ(std::string(body.data(), body.size()), c.body + "\n") << c.user;
  }
}

TEST(LooksLikeEmailAddress, Table) {
  struct Case {
    const char* user;
    bool email;
  } cases[] = {
      {"alice@example.com", true},
      {"a@b.c", true},
      {"alice@example.com.", true},  // the first dot after the "@" decides
      {"first.last@example.org", true},
      {"alice@example.", false},      // the first dot is the last character
      {"alice@.example.com", false},  // right after the "@", a later dot does not help
      {"alice@localhost", false},
      {"@example.com", false},
      {"@x@example.com", true},  // an "@" after the first character
      {"alice", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vqx::auth::looksLikeEmailAddress(c.user), c.email) << c.user;
  }
  EXPECT_FALSE(vqx::auth::looksLikeEmailAddress(nullptr));
}

// ------------------------------------------------------------------------------------------
// On the wire
// ------------------------------------------------------------------------------------------

// A token document as the service issues it, with a user id in its access token.
std::string tokenDocument(const std::string& accessToken, const std::string& refreshToken) {
  return R"({"version":"3","access_token":)" + jsonText(accessToken) + R"(,"refresh_token_blob":)" +
         jsonText(refreshToken) + R"(,"creation_time":1700000000,"expires_in":3600})";
}

std::string blobAnswer(const std::string& accessToken, const std::string& refreshToken) {
  return R"({"zul_auth_blob":")" + vqxtest::base64(tokenDocument(accessToken, refreshToken)) +
         "\"}";
}

class AuthWireTest : public vqxtest::LibraryFixture {
 protected:
  const std::string accessWithId = handToken(R"({"sub":"https:\/\/svc\/users\/4711"})", true);

  AuthContext signInContext(const std::string& user, const std::string& password) {
    AuthContext context = zeroed();
    vqxtest::setText(context.user, user);
    vqxtest::setText(context.password, password);
    return context;
  }
  AuthContext importedContext(const std::string& accessToken, const std::string& refreshToken) {
    AuthContext context = zeroed();
    EXPECT_EQ(importAuthContext(vqxtest::base64(tokenDocument(accessToken, refreshToken)).c_str(),
                                &context),
              VQX_OK);
    return context;
  }
  int signIn(AuthContext& context, RestErrorInfo& error) {
    return authenticate(service().host().c_str(), "cust-1", "dom-1", nullptr, &context, &error);
  }
  int refresh(AuthContext& context, RestErrorInfo& error) {
    return refreshToken(service().host().c_str(), "cust-1", "dom-1", nullptr, &context, &error);
  }
  void setFlags(int flags) {
    ASSERT_EQ(setConfiguration(service().caFile().c_str(), nullptr, nullptr, nullptr, flags),
              VQX_OK);
  }
  RecordedRequest onlyRequest() {
    const std::vector<RecordedRequest> seen = service().requests();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? RecordedRequest{} : seen.front();
  }
};

TEST_F(AuthWireTest, SignInPostsTheCredentialsAndReadsTheBlob) {
  const std::string answer = blobAnswer(accessWithId, "refresh-1");
  service().script(kAuthPath, vqxtest::json(200, answer), "POST");
  AuthContext context = signInContext("alice", "pa\"ss\\word");
  RestErrorInfo error = untouchedError();
  const RestErrorInfo errorBefore = error;
  // The reserved argument is never read, whatever it points at.
  EXPECT_EQ(authenticate(service().host().c_str(), "cust-1", "dom-1",
                         reinterpret_cast<void*>(uintptr_t{1}), &context, &error),
            VQX_OK);

  const RecordedRequest seen = onlyRequest();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, kAuthPath);
  EXPECT_EQ(seen.body, "{\"password\":\"pa\\\"ss\\\\word\",\"user\":\"alice\"}\n");
  const std::vector<std::string> names = {
      "Host",          "User-Agent",         "Accept",           "Content-Type",
      "charsets",      "x-tolm-customer-id", "x-tolm-domain-id", "x-tolm-session-id",
      "Content-Length"};
  EXPECT_EQ(seen.headerNames(), names);
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("charsets"), "utf-8");
  EXPECT_EQ(seen.header("x-tolm-customer-id"), "cust-1");
  EXPECT_EQ(seen.header("x-tolm-domain-id"), "dom-1");
  EXPECT_EQ(seen.header("x-tolm-session-id").size(), 32u);

  const std::string blob = vqxtest::base64(tokenDocument(accessWithId, "refresh-1"));
  EXPECT_EQ(context.authBlob, blob);
  EXPECT_STREQ(context.version, "3");
  EXPECT_EQ(context.accessToken, accessWithId);
  EXPECT_STREQ(context.refreshTokenText, "refresh-1");
  EXPECT_EQ(context.creationTime, kCreation);
  EXPECT_EQ(context.accessExpiry, kCreation + kDay);
  EXPECT_EQ(context.refreshExpiry, kCreation + kTwentyDays);
  EXPECT_EQ(context.tokenExpiry, kCreation + 3600);
  EXPECT_STREQ(context.userId, "4711");
  EXPECT_STREQ(context.user, "alice");
  EXPECT_TRUE(sameBytes(&error, &errorBefore, sizeof error)) << "success leaves the record";
}

// Members go in byte order of their names: "email" before "password" before "user". The user
// and password reach the service as the caller's bytes: an accented name in UTF-8 and a
// password in another encoding (a lone 0xE9) arrive unchanged, not as \u escapes.
TEST_F(AuthWireTest, UserKeyDependsOnFlavourAndAddress) {
  struct Case {
    int flags;
    const char* user;
    const char* body;
    const char* password = "pw";
  } cases[] = {
      {0, "alice@example.com", "{\"password\":\"pw\",\"user\":\"alice@example.com\"}\n"},
      {CONFIG_DIRECT_AUTH, "alice@example.com",
       "{\"email\":\"alice@example.com\",\"password\":\"pw\"}\n"},
      {CONFIG_DIRECT_AUTH | CONFIG_NO_TLS_VERIFY, "first.last@corp.example",
       "{\"email\":\"first.last@corp.example\",\"password\":\"pw\"}\n"},
      {CONFIG_DIRECT_AUTH, "alice@example.", "{\"password\":\"pw\",\"user\":\"alice@example.\"}\n"},
      {CONFIG_DIRECT_AUTH, "alice@.example.com",
       "{\"password\":\"pw\",\"user\":\"alice@.example.com\"}\n"},
      {CONFIG_DIRECT_AUTH, "alice", "{\"password\":\"pw\",\"user\":\"alice\"}\n"},
      {CONFIG_NO_TLS_VERIFY, "alice@example.com",
       "{\"password\":\"pw\",\"user\":\"alice@example.com\"}\n"},
      {0, "j\xC3\xB6rg", "{\"password\":\"p\xE9ss w\",\"user\":\"j\xC3\xB6rg\"}\n", "p\xE9ss w"},
      {CONFIG_DIRECT_AUTH, "j\xC3\xB6rg@example.com",
       "{\"email\":\"j\xC3\xB6rg@example.com\",\"password\":\"p\xE9ss w\"}\n", "p\xE9ss w"},
  };
  for (const Case& c : cases) {
    service().reset();
    setFlags(c.flags);
    const bool direct = (c.flags & CONFIG_DIRECT_AUTH) != 0;
    service().script(kAuthPath,
                     vqxtest::json(200, direct ? R"({"access_token":"a","refresh_token":"r"})"
                                               : blobAnswer("a", "r")),
                     "POST");
    AuthContext context = signInContext(c.user, c.password);
    RestErrorInfo error = untouchedError();
    EXPECT_EQ(signIn(context, error), VQX_OK) << c.user;
    const RecordedRequest seen = onlyRequest();
    EXPECT_EQ(seen.body, c.body) << c.flags << " " << c.user;
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(std::strlen(c.body))) << c.user;
    EXPECT_STREQ(context.accessToken, "a");
    EXPECT_STREQ(context.refreshTokenText, "r");
  }
}

TEST_F(AuthWireTest, DirectFlavourKeepsTheWholeAnswer) {
  setFlags(CONFIG_DIRECT_AUTH);
  const std::string answer = R"({"access_token":")" + accessWithId +
                             R"(","refresh_token":"direct-rt","expires_in":60,"other":[1]})";
  service().script(kAuthPath, vqxtest::json(200, answer), "POST");
  AuthContext context = signInContext("alice@example.com", "pw");
  RestErrorInfo error = untouchedError();
  const int64_t before = std::time(nullptr);
  EXPECT_EQ(signIn(context, error), VQX_OK);
  EXPECT_EQ(context.authBlob, answer);
  EXPECT_EQ(context.accessToken, accessWithId);
  EXPECT_STREQ(context.refreshTokenText, "direct-rt");
  EXPECT_STREQ(context.userId, "4711");
  EXPECT_GE(context.creationTime, before);
  EXPECT_LE(context.creationTime, static_cast<int64_t>(std::time(nullptr)));
  EXPECT_EQ(context.accessExpiry, context.creationTime + kDay);
  EXPECT_EQ(context.tokenExpiry, context.creationTime + kTwentyDays);
}

TEST_F(AuthWireTest, RefreshSendsTheEncodedTokenAndTheAccessToken) {
  struct Case {
    const char* refreshPath;  // null: the default
    std::string refreshToken, target;
  } cases[] = {
      {nullptr, "r+f/t==", "/auth/v1/authentication?refresh_token=r%2Bf%2Ft%3D%3D"},
      {nullptr, "a&b#c d%e", "/auth/v1/authentication?refresh_token=a%26b%23c%20d%25e"},
      {nullptr, "plain-Token_1.2~", "/auth/v1/authentication?refresh_token=plain-Token_1.2~"},
      {"/other/renew?token=", "x+y", "/other/renew?token=x%2By"},
  };
  for (const Case& c : cases) {
    service().reset();
    if (c.refreshPath != nullptr) {
      ASSERT_EQ(setConfiguration(nullptr, nullptr, nullptr, c.refreshPath, 0), VQX_OK);
    }
    const std::string path = std::string(c.target).substr(0, c.target.find('?'));
    service().script(path, vqxtest::json(200, blobAnswer("new-access", "new-refresh")), "POST");
    AuthContext context = importedContext("old.access+token/=", c.refreshToken);
    RestErrorInfo error = untouchedError();
    EXPECT_EQ(refresh(context, error), VQX_OK) << c.refreshToken;

    const RecordedRequest seen = onlyRequest();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, c.target);
    const std::string query = seen.target.substr(seen.target.find('=') + 1);
    EXPECT_EQ(percentDecoded(query), c.refreshToken) << "the service reads the token back";
    EXPECT_EQ(seen.body, "{}");
    EXPECT_EQ(seen.header("Authorization"), "old.access+token/=");
    const std::vector<std::string> names = {"Host",
                                            "User-Agent",
                                            "Accept",
                                            "Authorization",
                                            "Content-Type",
                                            "charsets",
                                            "x-tolm-customer-id",
                                            "x-tolm-domain-id",
                                            "x-tolm-session-id",
                                            "Content-Length"};
    EXPECT_EQ(seen.headerNames(), names);

    EXPECT_STREQ(context.accessToken, "new-access");
    EXPECT_STREQ(context.refreshTokenText, "new-refresh");
    EXPECT_EQ(context.authBlob, vqxtest::base64(tokenDocument("new-access", "new-refresh")));
    vqxtest::restoreLibraryDefaults();
  }
}

TEST_F(AuthWireTest, DirectFlavourSignInCanBeRefreshed) {
  setFlags(CONFIG_DIRECT_AUTH);
  service().scriptSequence(
      kAuthPath,
      {vqxtest::json(200, R"({"access_token":"first-at","refresh_token":"first+rt"})"),
       vqxtest::json(200, R"({"access_token":"second-at","refresh_token":"second-rt"})")},
      "POST");
  AuthContext context = signInContext("alice@example.com", "pw");
  RestErrorInfo error = untouchedError();
  ASSERT_EQ(signIn(context, error), VQX_OK);
  ASSERT_EQ(refresh(context, error), VQX_OK);

  const std::vector<RecordedRequest> seen = service().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/auth/v1/authentication?refresh_token=first%2Brt");
  EXPECT_EQ(seen[1].header("Authorization"), "first-at");
  EXPECT_STREQ(context.accessToken, "second-at");
  EXPECT_STREQ(context.refreshTokenText, "second-rt");
  EXPECT_STREQ(context.authBlob, R"({"access_token":"second-at","refresh_token":"second-rt"})");
}

TEST_F(AuthWireTest, HttpErrorsFillTheRecordAndKeepTheContext) {
  const std::string body =
      R"({"code":4010,"status":401,"message":"bad credentials","developer_message":"dev"})";
  for (const bool refreshing : {false, true}) {
    service().reset();
    service().script(kAuthPath, vqxtest::json(401, body), "POST");
    AuthContext context =
        refreshing ? importedContext("at", "rt") : signInContext("alice", "wrong");
    const AuthContext before = context;
    RestErrorInfo error = untouchedError();
    EXPECT_EQ(refreshing ? refresh(context, error) : signIn(context, error), VQX_E_HTTP);
    EXPECT_EQ(error.status, 401);
    EXPECT_EQ(error.message, body);
    EXPECT_EQ(error.apiError.code, 4010);
    EXPECT_EQ(error.apiError.status, 401);
    EXPECT_STREQ(error.apiError.message, "bad credentials");
    EXPECT_STREQ(error.apiError.developerMessage, "dev");
    EXPECT_EQ(error.requestId, onlyRequest().header("x-tolm-session-id"));
    EXPECT_EQ(std::strlen(error.requestId), 32u);
    EXPECT_TRUE(sameBytes(&context, &before, sizeof context)) << refreshing;
  }
}

TEST_F(AuthWireTest, NoAnswerIsATransferFailure) {
  const std::string host = "127.0.0.1:" + std::to_string(vqxtest::freeLoopbackPort());
  for (const bool refreshing : {false, true}) {
    AuthContext context = refreshing ? importedContext("at", "rt") : signInContext("alice", "pw");
    RestErrorInfo error = untouchedError();
    const RestErrorInfo before = error;
    const int status = refreshing ? refreshToken(host.c_str(), "c", "d", nullptr, &context, &error)
                                  : authenticate(host.c_str(), "c", "d", nullptr, &context, &error);
    EXPECT_EQ(status, VQX_E_TRANSFER);
    EXPECT_EQ(error.status, 7);
    EXPECT_STREQ(error.message, "Couldn't connect to server");
    EXPECT_TRUE(sameBytes(error.requestId, before.requestId, sizeof error.requestId));
    EXPECT_TRUE(sameBytes(&error.apiError, &before.apiError, sizeof error.apiError));
  }
}

TEST_F(AuthWireTest, RefusedArgumentsSendNothing) {
  using Mutate =
      std::function<void(std::string&, std::string&, std::string&, AuthContext*&, RestErrorInfo*&)>;
  struct Case {
    const char* name;
    bool refreshing;
    Mutate mutate;
    int status;
  } cases[] = {
      {"empty host", false, [](auto& h, auto&, auto&, auto&, auto&) { h.clear(); },
       VQX_E_INVALID_ARG},
      {"empty customer", false, [](auto&, auto& c, auto&, auto&, auto&) { c.clear(); },
       VQX_E_INVALID_ARG},
      {"empty domain", true, [](auto&, auto&, auto& d, auto&, auto&) { d.clear(); },
       VQX_E_INVALID_ARG},
      {"null context", false, [](auto&, auto&, auto&, auto& x, auto&) { x = nullptr; },
       VQX_E_INVALID_ARG},
      {"null record", true, [](auto&, auto&, auto&, auto&, auto& e) { e = nullptr; },
       VQX_E_INVALID_ARG},
      {"empty password", false, [](auto&, auto&, auto&, auto& x, auto&) { x->password[0] = '\0'; },
       VQX_E_INVALID_ARG},
      {"empty user", false, [](auto&, auto&, auto&, auto& x, auto&) { x->user[0] = '\0'; },
       VQX_E_INVALID_ARG},
      {"user without terminator", false,
       [](auto&, auto&, auto&, auto& x, auto&) { std::memset(x->user, 'u', sizeof x->user); },
       VQX_E_INVALID_ARG},
      {"line break in customer id", false,
       [](auto&, auto& c, auto&, auto&, auto&) { c = "cust\r\nX-Injected: 1"; }, VQX_E_INVALID_ARG},
      {"empty blob", true, [](auto&, auto&, auto&, auto& x, auto&) { x->authBlob[0] = '\0'; },
       VQX_E_INVALID_ARG},
      // Not Base64, so read as a plain answer, which holds no token.
      {"blob neither Base64 nor JSON", true,
       [](auto&, auto&, auto&, auto& x, auto&) { std::strcpy(x->authBlob, "not a blob!"); },
       VQX_E_INVALID_ARG},
      {"blob too short", true,
       [](auto&, auto&, auto&, auto& x, auto&) { std::strcpy(x->authBlob, "ab"); },
       VQX_E_EMPTY_BLOB},
      {"blob with a null access token", true,
       [](auto&, auto&, auto&, auto& x, auto&) {
         std::strcpy(x->authBlob, vqxtest::base64(R"({"access_token":null})").c_str());
       },
       VQX_E_INVALID_ARG},
      // A stored token must not add header lines to the refresh request.
      {"access token with a line break", true,
       [](auto&, auto&, auto&, auto& x, auto&) {
         std::strcpy(
             x->authBlob,
             vqxtest::base64(R"({"access_token":"at\r\nX-Injected: 1","refresh_token_blob":"r"})")
                 .c_str());
       },
       VQX_E_INVALID_ARG},
  };
  for (const Case& c : cases) {
    std::string host = service().host(), customer = "cust-1", domain = "dom-1";
    AuthContext storage = c.refreshing ? importedContext("at", "rt") : signInContext("u", "p");
    AuthContext* context = &storage;
    RestErrorInfo errorStorage = untouchedError();
    RestErrorInfo* error = &errorStorage;
    c.mutate(host, customer, domain, context, error);
    const int status =
        c.refreshing
            ? refreshToken(host.c_str(), customer.c_str(), domain.c_str(), nullptr, context, error)
            : authenticate(host.c_str(), customer.c_str(), domain.c_str(), nullptr, context, error);
    EXPECT_EQ(status, c.status) << c.name;
  }
  for (const bool refreshing : {false, true}) {
    AuthContext context = refreshing ? importedContext("at", "rt") : signInContext("u", "p");
    RestErrorInfo error = untouchedError();
    auto call = refreshing ? refreshToken : authenticate;
    EXPECT_EQ(call(nullptr, "c", "d", nullptr, &context, &error), VQX_E_INVALID_ARG);
    EXPECT_EQ(call("h", nullptr, "d", nullptr, &context, &error), VQX_E_INVALID_ARG);
    EXPECT_EQ(call("h", "c", nullptr, nullptr, &context, &error), VQX_E_INVALID_ARG);
  }
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(AuthWireTest, AnswerShapesTable) {
  const std::string tooLong(4096, 'A');
  struct Case {
    const char* name;
    int flags;
    std::string body;
    int status;
    std::string authBlob;  // "unchanged": what the context held before
  } cases[] = {
      {"empty blob", 0, R"({"zul_auth_blob":""})", VQX_E_INVALID_ARG, ""},
      {"no blob", 0, R"({"other":"x"})", VQX_E_INVALID_ARG, "unchanged"},
      {"null blob", 0, R"({"zul_auth_blob":null})", VQX_E_INVALID_ARG, "unchanged"},
      {"blob a number", 0, R"({"zul_auth_blob":12})", VQX_E_BAD_ANSWER, "unchanged"},
      {"blob an object", 0, R"({"zul_auth_blob":{"a":"b"}})", VQX_E_BAD_ANSWER, "unchanged"},
      {"answer an array", 0, R"(["zul_auth_blob"])", VQX_E_BAD_ANSWER, "unchanged"},
      {"answer not JSON", 0, "<html>fine</html>", VQX_E_INVALID_ARG, "unchanged"},
      {"blob too long", 0, R"({"zul_auth_blob":")" + tooLong + "\"}", VQX_E_TOO_LONG, "unchanged"},
      {"blob not Base64", 0, R"({"zul_auth_blob":"!!!!"})", VQX_E_BASE64, "!!!!"},
      {"blob of an array", 0, R"({"zul_auth_blob":")" + vqxtest::base64("[1]") + "\"}",
       VQX_E_BAD_ANSWER, vqxtest::base64("[1]")},
      {"direct: token an object", CONFIG_DIRECT_AUTH,
       R"({"access_token":{"x":1},"refresh_token":"r"})", VQX_E_BAD_ANSWER,
       R"({"access_token":{"x":1},"refresh_token":"r"})"},
      {"direct: answer an array", CONFIG_DIRECT_AUTH, R"([{"access_token":"a"}])", VQX_E_BAD_ANSWER,
       R"([{"access_token":"a"}])"},
      {"direct: no refresh token", CONFIG_DIRECT_AUTH, R"({"access_token":"a"})", VQX_E_INVALID_ARG,
       R"({"access_token":"a"})"},
      {"direct: nested too deep", CONFIG_DIRECT_AUTH,
       std::string(1100, '[') + std::string(1100, ']'), VQX_E_BAD_ANSWER, "unchanged"},
  };
  for (const Case& c : cases) {
    service().reset();
    setFlags(c.flags);
    service().script(kAuthPath, vqxtest::json(200, c.body), "POST");
    AuthContext context = signInContext("alice", "pw");
    vqxtest::setText(context.authBlob, "earlier blob");
    RestErrorInfo error = untouchedError();
    const RestErrorInfo before = error;
    EXPECT_EQ(signIn(context, error), c.status) << c.name;
    EXPECT_EQ(context.authBlob, c.authBlob == "unchanged" ? "earlier blob" : c.authBlob) << c.name;
    EXPECT_TRUE(sameBytes(&error, &before, sizeof error)) << c.name << ": record written";
  }
}

// A cut answer is cut whatever comes before it, and an answer naming a member twice could be
// read two ways: neither signs in, in either flavour, nor in the blob's own document.
TEST_F(AuthWireTest, CutOrTwiceNamedAnswersAreTheWrongShape) {
  const std::string whole = tokenDocument("at-1", "rt-1");
  const std::string blob = vqxtest::base64(whole);
  const std::string cutDocument = "/**/" + whole.substr(0, whole.size() - 1);
  struct Case {
    const char* name;
    int flags;
    std::string body;
  } cases[] = {
      {"blob answer cut behind a block comment", 0,
       R"(/**/{"zul_auth_blob":")" + blob.substr(0, blob.size() / 2)},
      {"blob answer cut behind a line comment", 0, "// x\n{\"zul_auth_blob\":\"" + blob + "\""},
      {"blob answer cut behind blanks and a byte order mark", 0,
       "\xEF\xBB\xBF \r\n/* a */ {\"zul_auth_blob\":\"" + blob + "\","},
      {"the blob twice", 0,
       R"({"zul_auth_blob":")" + blob + R"(","zul_auth_blob":")" + blob + "\"}"},
      {"the blob's document cut behind a comment", 0,
       R"({"zul_auth_blob":")" + vqxtest::base64(cutDocument) + "\"}"},
      {"the blob's document naming expires_in twice", 0,
       R"({"zul_auth_blob":")" +
           vqxtest::base64(whole.substr(0, whole.size() - 1) + R"(,"expires_in":1})") + "\"}"},
      {"direct answer cut behind a comment", CONFIG_DIRECT_AUTH,
       R"(/**/{"access_token":"at-1","refresh_token":"rt-1")"},
      {"direct answer naming the access token twice", CONFIG_DIRECT_AUTH,
       R"({"access_token":"at-1","refresh_token":"rt-1","access_token":"at-2"})"},
      {"direct answer naming a member twice deep inside", CONFIG_DIRECT_AUTH,
       R"({"access_token":"at-1","refresh_token":"rt-1","x":[{"k":1,"k":2}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().reset();
    setFlags(c.flags);
    service().script(kAuthPath, vqxtest::json(200, c.body), "POST");
    AuthContext context = signInContext("alice", "pw");
    RestErrorInfo error = untouchedError();
    const RestErrorInfo before = error;
    EXPECT_EQ(signIn(context, error), VQX_E_BAD_ANSWER);
    EXPECT_STREQ(context.accessToken, "");
    EXPECT_STREQ(context.refreshTokenText, "");
    EXPECT_EQ(context.creationTime, 0);
    EXPECT_TRUE(sameBytes(&error, &before, sizeof error)) << "record written";
  }
}

// An error body naming a member twice: the service's fields count as absent, the call still
// reports the HTTP answer.
TEST_F(AuthWireTest, AnErrorBodyNamingAMemberTwiceKeepsNoField) {
  service().script(kAuthPath,
                   vqxtest::json(401, R"({"code":1001,"message":"no","code":1002,"status":401})"),
                   "POST");
  AuthContext context = signInContext("alice", "pw");
  RestErrorInfo error = untouchedError();
  EXPECT_EQ(signIn(context, error), VQX_E_HTTP);
  EXPECT_EQ(error.status, 401);
  EXPECT_EQ(error.apiError.code, -1);
  EXPECT_EQ(error.apiError.status, -1);
  EXPECT_STREQ(error.apiError.message, "");
  EXPECT_NE(error.requestId[0], '\0') << "the request's id";
}

TEST_F(AuthWireTest, SecretsStayOutOfTheTrace) {
  const std::string password = "PASSWORD-SECRET-1";
  const std::string firstAccess = "ACCESS-SECRET-1", firstRefresh = "REFRESH-SECRET+1/=";
  const std::string secondAccess = "ACCESS-SECRET-2", secondRefresh = "REFRESH-SECRET-2";
  service().scriptSequence(kAuthPath,
                           {vqxtest::json(200, blobAnswer(firstAccess, firstRefresh)),
                            vqxtest::json(200, blobAnswer(secondAccess, secondRefresh))},
                           "POST");
  AuthContext context = signInContext("alice", password);
  RestErrorInfo error = untouchedError();
  setDebugLevel(7);
  const std::string trace = vqxtest::captureStderr([&] {
    EXPECT_EQ(signIn(context, error), VQX_OK);
    EXPECT_EQ(refresh(context, error), VQX_OK);
  });
  setDebugLevel(0);
  EXPECT_STREQ(context.accessToken, secondAccess.c_str());

  // The secrets did travel, so their absence from the trace means something.
  const std::vector<RecordedRequest> seen = service().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].body.find(password), std::string::npos);
  EXPECT_EQ(seen[1].header("Authorization"), firstAccess);
  EXPECT_EQ(percentDecoded(seen[1].target.substr(seen[1].target.find('=') + 1)), firstRefresh);

  EXPECT_NE(trace.find("> POST /auth/v1/authentication HTTP/1.1"), std::string::npos) << trace;
  EXPECT_NE(trace.find("> POST /auth/v1/authentication?refresh_token=********"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("Authorization: ********"), std::string::npos) << trace;
  for (const std::string& secret :
       {password, firstAccess, secondAccess, std::string("REFRESH-SECRET"),
        vqxtest::base64(tokenDocument(firstAccess, firstRefresh)).substr(0, 24)}) {
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in the trace:\n" << trace;
  }
}

}  // namespace
