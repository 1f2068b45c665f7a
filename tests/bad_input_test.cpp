// Every export against bad arguments: a null pointer, an empty text, or a text that would add
// lines to a request. Each must return its documented status, write nothing into the caller's
// records and send nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "export_table.h"
#include "library_env.h"

namespace {

constexpr unsigned char kPattern = 0xA5;

// Caller records filled with a pattern, so that any write shows.
struct Records {
  RestErrorInfo error;
  AuthContext auth;
  ClientSettings settings;
  ClientVersion version;
  DocumentInfo document;
  DocumentPermissions permissions;
  ProxySettings proxy;

  Records() {
    std::memset(this, kPattern, sizeof *this);
    // The inputs the library reads must be valid texts.
    std::strcpy(auth.user, "alice");
    std::strcpy(auth.password, "secret");
    std::strcpy(auth.authBlob, "eyJ2ZXJzaW9uIjoiMSJ9");
    std::memset(&document, 0, sizeof document);
    for (char* text :
         {document.docHeader, document.filename, document.location, document.uuid, document.name,
          document.clientVersion, document.os, document.osVersion, document.type, document.make}) {
      std::strcpy(text, "x");
    }
  }
};

bool unchanged(const void* record, std::size_t size, std::size_t skipFrom = 0,
               std::size_t skipTo = 0) {
  const auto* bytes = static_cast<const unsigned char*>(record);
  for (std::size_t i = 0; i < size; ++i) {
    if (i >= skipFrom && i < skipTo) continue;
    if (bytes[i] != kPattern) return false;
  }
  return true;
}

class BadInputTest : public vqxtest::LibraryFixture {};

TEST_F(BadInputTest, EveryExportRefusesBeforeSending) {
  const std::string hostText = service().host();
  const char* host = hostText.c_str();
  const char* lineBreak = "abc\r\nX-Injected: 1";
  const char* uuids[] = {"doc-1"};

  struct Case {
    std::string name;
    std::function<int(Records&)> call;
    int expected;
  };
  const std::vector<Case> cases = {
      {"status null host", [&](Records& r) { return getQIXCloudRestAPIStatus(nullptr, &r.error); },
       VQX_E_INVALID_ARG},
      {"status empty host", [&](Records& r) { return getQIXCloudRestAPIStatus("", &r.error); },
       VQX_E_INVALID_ARG},
      {"status null record", [&](Records&) { return getQIXCloudRestAPIStatus(host, nullptr); },
       VQX_E_INVALID_ARG},

      {"authenticate null host",
       [&](Records& r) { return authenticate(nullptr, "c", "d", nullptr, &r.auth, &r.error); },
       VQX_E_INVALID_ARG},
      {"authenticate empty customer",
       [&](Records& r) { return authenticate(host, "", "d", nullptr, &r.auth, &r.error); },
       VQX_E_INVALID_ARG},
      {"authenticate null context",
       [&](Records& r) { return authenticate(host, "c", "d", nullptr, nullptr, &r.error); },
       VQX_E_INVALID_ARG},
      {"authenticate null record",
       [&](Records& r) { return authenticate(host, "c", "d", nullptr, &r.auth, nullptr); },
       VQX_E_INVALID_ARG},
      {"authenticate customer with line break",
       [&](Records& r) { return authenticate(host, lineBreak, "d", nullptr, &r.auth, &r.error); },
       VQX_E_INVALID_ARG},
      {"authenticate empty password",
       [&](Records& r) {
         r.auth.password[0] = '\0';
         return authenticate(host, "c", "d", nullptr, &r.auth, &r.error);
       },
       VQX_E_INVALID_ARG},
      {"refresh null host",
       [&](Records& r) { return refreshToken(nullptr, "c", "d", nullptr, &r.auth, &r.error); },
       VQX_E_INVALID_ARG},
      {"refresh domain with line break",
       [&](Records& r) { return refreshToken(host, "c", lineBreak, nullptr, &r.auth, &r.error); },
       VQX_E_INVALID_ARG},
      {"refresh empty blob",
       [&](Records& r) {
         r.auth.authBlob[0] = '\0';
         return refreshToken(host, "c", "d", nullptr, &r.auth, &r.error);
       },
       VQX_E_INVALID_ARG},
      {"import null text", [&](Records& r) { return importAuthContext(nullptr, &r.auth); },
       VQX_E_INVALID_ARG},
      {"import empty text", [&](Records& r) { return importAuthContext("", &r.auth); },
       VQX_E_INVALID_ARG},
      {"import null context", [&](Records&) { return importAuthContext("abcd", nullptr); },
       VQX_E_INVALID_ARG},

      {"settings null host",
       [&](Records& r) { return getClientSettings(nullptr, "c", "d", "a", &r.settings, &r.error); },
       VQX_E_INVALID_ARG},
      {"settings empty authorization",
       [&](Records& r) { return getClientSettings(host, "c", "d", "", &r.settings, &r.error); },
       VQX_E_INVALID_ARG},
      {"settings null record",
       [&](Records& r) { return getClientSettings(host, "c", "d", "a", nullptr, &r.error); },
       VQX_E_INVALID_ARG},
      {"settings authorization with line break",
       [&](Records& r) {
         return getClientSettings(host, "c", "d", lineBreak, &r.settings, &r.error);
       },
       VQX_E_INVALID_ARG},
      {"versioned settings null customer",
       [&](Records& r) {
         return getClientSettingsWithVersion(host, nullptr, "d", "a", 1, 0, 0, 0, &r.settings,
                                             &r.error);
       },
       VQX_E_INVALID_ARG},
      {"versioned settings null error record",
       [&](Records& r) {
         return getClientSettingsWithVersion(host, "c", "d", "a", 1, 0, 0, 0, &r.settings, nullptr);
       },
       VQX_E_INVALID_ARG},
      {"version empty host", [&](Records& r) { return getClientVersion("", &r.version, &r.error); },
       VQX_E_INVALID_ARG},
      {"version null record", [&](Records& r) { return getClientVersion(host, nullptr, &r.error); },
       VQX_E_INVALID_ARG},

      {"register null document",
       [&](Records& r) { return registerDocument(host, "c", "d", "a", nullptr, &r.error); },
       VQX_E_INVALID_ARG},
      {"register empty uuid",
       [&](Records& r) {
         r.document.uuid[0] = '\0';
         return registerDocument(host, "c", "d", "a", &r.document, &r.error);
       },
       VQX_E_INVALID_ARG},
      {"register recipients count without array",
       [&](Records& r) {
         r.document.recipientCount = 2;
         r.document.recipients = nullptr;
         return registerDocument(host, "c", "d", "a", &r.document, &r.error);
       },
       VQX_E_INVALID_ARG},
      {"register customer with line break",
       [&](Records& r) {
         return registerDocument(host, lineBreak, "d", "a", &r.document, &r.error);
       },
       VQX_E_INVALID_ARG},
      {"unlock null permissions",
       [&](Records& r) {
         return unlockDocument(host, "c", "d", "a", &r.document, nullptr, &r.error);
       },
       VQX_E_INVALID_ARG},
      {"unlock empty host",
       [&](Records& r) {
         return unlockDocument("", "c", "d", "a", &r.document, &r.permissions, &r.error);
       },
       VQX_E_INVALID_ARG},
      {"capabilities count without array",
       [&](Records& r) {
         UserCapabilities caps;
         return getUserCapabilities(host, "c", "d", "a", 0, nullptr, 3, &caps, &r.error);
       },
       VQX_E_INVALID_ARG},
      {"capabilities null result",
       [&](Records& r) {
         return getUserCapabilities(host, "c", "d", "a", 0, uuids, 1, nullptr, &r.error);
       },
       VQX_E_INVALID_ARG},
      {"capabilities authorization with line break",
       [&](Records& r) {
         UserCapabilities caps;
         return getUserCapabilities(host, "c", "d", lineBreak, 0, uuids, 1, &caps, &r.error);
       },
       VQX_E_INVALID_ARG},

      {"generic null method",
       [&](Records&) {
         const char* lines[] = {nullptr};
         int32_t status = 0;
         return genericRestCall(nullptr, host, lines, "", &status, nullptr);
       },
       VQX_E_INVALID_ARG},
      {"generic null url",
       [&](Records&) {
         const char* lines[] = {nullptr};
         int32_t status = 0;
         return genericRestCall("GET", nullptr, lines, "", &status, nullptr);
       },
       VQX_E_INVALID_ARG},
      {"generic header line with line break",
       [&](Records&) {
         const char* lines[] = {"X-A: 1\r\nX-B: 2", nullptr};
         int32_t status = 0;
         return genericRestCall("GET", host, lines, "", &status, nullptr);
       },
       VQX_E_INVALID_ARG},
      {"generic null status",
       [&](Records&) {
         const char* lines[] = {nullptr};
         return genericRestCall("GET", host, lines, "", nullptr, nullptr);
       },
       VQX_E_INVALID_ARG},

      {"decode null text",
       [&](Records&) {
         char* out = reinterpret_cast<char*>(0x1);
         const int rc = decodeEscapedURL(nullptr, &out);
         return out == reinterpret_cast<char*>(0x1) ? rc : 999;
       },
       VQX_E_INVALID_ARG},
      {"decode empty text",
       [&](Records&) {
         char* out = reinterpret_cast<char*>(0x1);
         const int rc = decodeEscapedURL("", &out);
         return out == reinterpret_cast<char*>(0x1) ? rc : 999;
       },
       VQX_E_INVALID_ARG},
      {"decode null result", [&](Records&) { return decodeEscapedURL("a%20b", nullptr); },
       VQX_E_INVALID_ARG},

      {"proxy port zero",
       [&](Records& r) {
         r.proxy.flags = PROXY_ENABLED | PROXY_AUTH_NONE;
         r.proxy.port = 0;
         std::strcpy(r.proxy.host, "localhost");
         return setProxySettings(&r.proxy);
       },
       VQX_E_INVALID_ARG},
      {"proxy host without terminator",
       [&](Records& r) {
         r.proxy.flags = PROXY_ENABLED | PROXY_AUTH_NONE;
         r.proxy.port = 3128;
         return setProxySettings(&r.proxy);  // every text field is the pattern, unterminated
       },
       VQX_E_INVALID_ARG},
  };

  for (const Case& c : cases) {
    service().reset();
    Records records;
    const Records before = records;
    EXPECT_EQ(c.call(records), c.expected) << c.name;
    EXPECT_TRUE(unchanged(&records.error, sizeof records.error)) << c.name << ": error record";
    EXPECT_TRUE(unchanged(&records.settings, sizeof records.settings)) << c.name << ": settings";
    EXPECT_TRUE(unchanged(&records.version, sizeof records.version)) << c.name << ": version";
    EXPECT_TRUE(unchanged(&records.permissions, sizeof records.permissions))
        << c.name << ": permissions";
    // The context's inputs were set above; everything past them must keep the pattern.
    EXPECT_EQ(std::memcmp(&records.auth.accessToken, &before.auth.accessToken,
                          sizeof records.auth.accessToken),
              0)
        << c.name << ": context";
    EXPECT_TRUE(service().requests().empty()) << c.name << ": something was sent";
  }
}

// Every export of the table that sends a request refuses a null or empty host before sending,
// and leaves the records it would fill as they were.
TEST_F(BadInputTest, EverySendingExportRefusesAMissingHost) {
  for (const vqxtest::ExportRow& row : vqxtest::exportTable()) {
    if (!row.sends) continue;
    for (const char* host : {static_cast<const char*>(nullptr), ""}) {
      const std::string label = std::string(row.name) + (host == nullptr ? ", null" : ", empty");
      service().reset();
      vqxtest::ExportRecords records;
      std::memset(&records.error, kPattern, sizeof records.error);
      std::memset(&records.settings, kPattern, sizeof records.settings);
      std::memset(&records.version, kPattern, sizeof records.version);
      std::memset(&records.permissions, kPattern, sizeof records.permissions);
      char untouched = 0;
      records.answer = &untouched;
      EXPECT_EQ(row.call(host, records), VQX_E_INVALID_ARG) << label;
      EXPECT_TRUE(unchanged(&records.error, sizeof records.error)) << label << ": error record";
      EXPECT_TRUE(unchanged(&records.settings, sizeof records.settings)) << label << ": settings";
      EXPECT_TRUE(unchanged(&records.version, sizeof records.version)) << label << ": version";
      EXPECT_TRUE(unchanged(&records.permissions, sizeof records.permissions))
          << label << ": permissions";
      EXPECT_EQ(records.answer, &untouched) << label << ": answer";
      EXPECT_TRUE(records.capabilities.documentCapabilities.empty()) << label << ": capabilities";
      EXPECT_EQ(records.auth.accessToken[0], '\0') << label << ": context";
      EXPECT_TRUE(service().requests().empty()) << label << ": something was sent";
    }
  }
}

#ifndef _WIN32
// The table is the list of the header's exports, in its order, so that a new export cannot
// miss the suites the table drives. (Linux only: the suite reads the header from the source
// tree, which the Windows suites under Wine are not given; the table is the same source.)
TEST(ExportTableTest, ListsEveryExportOfTheHeader) {
  std::ifstream header(VQX_PUBLIC_HEADER);
  ASSERT_TRUE(header) << VQX_PUBLIC_HEADER;
  const std::string text((std::istreambuf_iterator<char>(header)), {});
  const std::regex declaration(R"(VQX_API\s+\w+\s+VQX_CALL\s+(\w+)\s*\()");
  std::vector<std::string> declared;
  for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it) {
    declared.push_back((*it)[1]);
  }
  std::vector<std::string> listed;
  for (const vqxtest::ExportRow& row : vqxtest::exportTable()) listed.push_back(row.name);
  EXPECT_FALSE(declared.empty());
  EXPECT_EQ(listed, declared);
}
#endif

TEST_F(BadInputTest, OverlongTextsNeverOverrunOrCrash) {
  const std::string huge(200000, 'h');
  RestErrorInfo error;
  std::memset(&error, 0, sizeof error);
  // A host far longer than any URL: libcurl refuses it or the connection fails; either way a
  // transfer failure with a libcurl code, nothing else.
  EXPECT_EQ(getQIXCloudRestAPIStatus(huge.c_str(), &error), VQX_E_TRANSFER);
  EXPECT_GT(error.status, 0);
  EXPECT_LT(error.status, 100);

  AuthContext context;
  EXPECT_NE(importAuthContext(huge.c_str(), &context), VQX_OK);
  EXPECT_EQ(std::strlen(context.authBlob) < sizeof context.authBlob, true);

  char* decoded = nullptr;
  const std::string escaped = std::string(100000, 'a') + "%41";
  ASSERT_EQ(decodeEscapedURL(escaped.c_str(), &decoded), VQX_OK);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(std::strlen(decoded), 100001u);
  freeRestCallData(decoded);
}

}  // namespace
