// Every export against bad arguments: a null pointer, an empty text, or a text that would add
// lines to a request. Each must return its documented status, write nothing into the caller's
// records and send nothing.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "export_table.h"
#include "library_env.h"

namespace {

// The value is neither zero nor a text terminator, so a field that an export merely clears also
// differs from it, and a text array filled with it has no end inside its bounds.
constexpr unsigned char kPattern = 0xA5;

// The records a case starts from: every output filled with a pattern, so that any write
// shows, and the context's inputs valid texts (the row's own inputs come on top).
void fillWithPattern(vqxtest::ExportRecords& records) {
  std::memset(&records.error, kPattern, sizeof records.error);
  std::memset(&records.auth, kPattern, sizeof records.auth);
  std::memset(&records.settings, kPattern, sizeof records.settings);
  std::memset(&records.version, kPattern, sizeof records.version);
  std::memset(&records.permissions, kPattern, sizeof records.permissions);
  std::strcpy(records.auth.user, "alice");
  std::strcpy(records.auth.password, "secret");
  std::strcpy(records.auth.authBlob, "eyJ2ZXJzaW9uIjoiMSJ9");
  records.answer = vqxtest::ExportRecords::untouchedAnswer();
  records.httpStatus = -7;
}

bool unchanged(const void* record, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(record);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != kPattern) return false;
  }
  return true;
}

class BadInputTest : public vqxtest::LibraryFixture {};

// Every export of the table against the bad arguments its row lists (a null pointer, an empty
// text, a text with a line break, a field of an input record), and every sending export
// against a null and an empty host: each returns its status, writes nothing into the caller's
// records and sends nothing.
TEST_F(BadInputTest, EveryExportRefusesItsBadArgumentsBeforeSending) {
  const std::string host = service().host();
  const vqxtest::Call valid(host.c_str());
  for (const vqxtest::ExportRow& row : vqxtest::exportTable()) {
    struct Case {
      std::string label;
      vqxtest::Call call;
      const vqxtest::Refusal* refusal;
      int expected;
    };
    std::vector<Case> cases;
    if (row.sends) {
      cases.push_back({std::string(row.name) + ": host null", vqxtest::Call(nullptr), nullptr,
                       VQX_E_INVALID_ARG});
      cases.push_back(
          {std::string(row.name) + ": host empty", vqxtest::Call(""), nullptr, VQX_E_INVALID_ARG});
    }
    for (const vqxtest::Refusal& refusal : row.refusals) {
      cases.push_back({row.label(refusal), valid.spoiling(refusal.argument, refusal.bad), &refusal,
                       refusal.status});
    }
    for (const Case& c : cases) {
      service().reset();
      vqxtest::ExportRecords records;
      fillWithPattern(records);
      const vqxtest::ExportRecords before = records;
      EXPECT_EQ(row.run(c.call, records, c.refusal), c.expected) << c.label;
      EXPECT_TRUE(unchanged(&records.error, sizeof records.error)) << c.label << ": error record";
      EXPECT_TRUE(unchanged(&records.settings, sizeof records.settings)) << c.label << ": settings";
      EXPECT_TRUE(unchanged(&records.version, sizeof records.version)) << c.label << ": version";
      EXPECT_TRUE(unchanged(&records.permissions, sizeof records.permissions))
          << c.label << ": permissions";
      // The context's inputs were set above; what the call would fill must keep the pattern.
      EXPECT_EQ(std::memcmp(&records.auth.accessToken, &before.auth.accessToken,
                            sizeof records.auth.accessToken),
                0)
          << c.label << ": context";
      EXPECT_EQ(records.answer, vqxtest::ExportRecords::untouchedAnswer()) << c.label << ": answer";
      EXPECT_EQ(records.httpStatus, -7) << c.label << ": status";
      EXPECT_TRUE(records.capabilities.documentCapabilities.empty()) << c.label << ": capabilities";
      EXPECT_TRUE(service().requests().empty()) << c.label << ": something was sent";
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

// What the suites read from a row is there: a sending row has the answer the service gives it,
// and a refusal names an argument the row has (not its host) or a field with what spoils it.
TEST(ExportTableTest, EveryRowSaysWhatTheSuitesNeed) {
  for (const vqxtest::ExportRow& row : vqxtest::exportTable()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.sends, row.answer != nullptr);
    EXPECT_EQ(row.sends, !row.path.empty());
    EXPECT_NE(row.call, nullptr);
    EXPECT_FALSE(row.statusesUnderFailedAllocation.empty());
    for (const vqxtest::Refusal& refusal : row.refusals) {
      if (refusal.argument == vqxtest::kRecordField) {
        EXPECT_NE(refusal.spoil, nullptr) << refusal.field;
      } else {
        ASSERT_LT(static_cast<std::size_t>(refusal.argument), row.arguments.size());
        EXPECT_EQ(refusal.spoil, nullptr);
        // A row reads its host from the call whole: the host's refusals are the suite's.
        EXPECT_STRNE(row.arguments[static_cast<std::size_t>(refusal.argument)], "host");
      }
    }
  }
}

TEST_F(BadInputTest, OverlongTextsNeverOverrunOrCrash) {
  // The text has no line break and isn't empty, so its length is the only thing unusual about it.
  const std::string huge(200000, 'h');
  RestErrorInfo error;
  // Starting from zero makes the check for a status above 0 proof that the call filled the record.
  std::memset(&error, 0, sizeof error);
  // A host far longer than any URL: libcurl refuses it or the connection fails; either way a
  // transfer failure with a libcurl code, nothing else.
  EXPECT_EQ(getQIXCloudRestAPIStatus(huge.c_str(), &error), VQX_E_TRANSFER);
  EXPECT_GT(error.status, 0);
  // HTTP statuses start at 100, so this bound tells a libcurl code from a server's answer: 6 would
  // pass, 404 would not.
  EXPECT_LT(error.status, 100);

  AuthContext context;
  // Any failure status will do here; the test does not fix which one an overlong text gets.
  EXPECT_NE(importAuthContext(huge.c_str(), &context), VQX_OK);
  EXPECT_EQ(std::strlen(context.authBlob) < sizeof context.authBlob, true);

  char* decoded = nullptr;
  // The escape sits at the very end, so it is decoded only if the whole text is processed. Its
  // three characters become one "A": 100003 characters go in and 100001 come out.
  const std::string escaped = std::string(100000, 'a') + "%41";
  ASSERT_EQ(decodeEscapedURL(escaped.c_str(), &decoded), VQX_OK);
  // This has to stop the test on failure, because the length check below reads through the
  // pointer.
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(std::strlen(decoded), 100001u);
  // The decoded text belongs to the caller and goes back through the library's own release
  // function, not through free or delete.
  freeRestCallData(decoded);
}

}  // namespace
