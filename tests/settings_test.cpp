// Client settings, versioned settings and client version: the readers of the 200 answers
// without a network (every block counted), then the three exports against the test service.
#include <gtest/gtest.h>
#include <json/json.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "json_strings.h"
#include "library_env.h"
#include "settings/settings_readers.h"
#include "settings/versioned_settings_url.h"

namespace {

using vqx::CallerBlocks;
using vqx::settings::readClientSettings;
using vqx::settings::readClientVersion;
using vqx::settings::readVersionedClientSettings;

// Hands out real malloc blocks and keeps account of them: which are still live, how large
// each is, and any release of a pointer it never handed out. `refuseAt` refuses the n-th
// allocation (1-based); 0 refuses none.
class CountingBlocks : public CallerBlocks {
 public:
  // Counting starts at 1 with the first allocate call, so the default of 0 matches no call and
  // refuses nothing, while 1 refuses the first block a reader asks for.
  explicit CountingBlocks(int refuseAt = 0) : refuseAt_(refuseAt) {}
  // Frees what the test itself did not give back, so a case may end with texts still in its
  // record. It calls the base release directly: the class's own release would erase from live_
  // while this loop is walking it.
  ~CountingBlocks() override {
    for (const auto& [block, size] : live_) CallerBlocks::release(block);
  }
  char* allocate(std::size_t bytes) noexcept override {
    // Counted before the refusal is decided, so calls() is the number of attempts, refused ones
    // included. A test can therefore tell a reader that asked and was refused (1) from one that
    // did not ask (0).
    ++calls_;
    if (calls_ == refuseAt_) return nullptr;
    char* block = CallerBlocks::allocate(bytes);
    // The requested size is kept rather than just the pointer, so that expectBlocksHandedOver can
    // compare it with the length of the text that ended up in the block.
    if (block != nullptr) live_[block] = bytes;
    return block;
  }
  void release(char* block) noexcept override {
    // erase returns 0 for a pointer that is not live, which covers three mistakes at once: a block
    // from elsewhere, a null pointer, and a second release of a block already given back. Such a
    // pointer is recorded instead of being passed on, because freeing it could bring down the
    // whole test program rather than fail one case.
    if (live_.erase(block) == 0) {
      foreign_.push_back(block);
      return;
    }
    CallerBlocks::release(block);
  }
  int calls() const { return calls_; }
  const std::map<char*, std::size_t>& live() const { return live_; }
  const std::vector<char*>& foreign() const { return foreign_; }

 private:
  int refuseAt_;
  int calls_ = 0;
  // Keyed by block address, with the number of bytes asked for as the value. A block enters when
  // it is handed out and leaves when it is released, so after a reader returns this is exactly
  // what it left allocated.
  std::map<char*, std::size_t> live_;
  std::vector<char*> foreign_;
};

// Stand-ins for heap texts of an earlier result: the readers must overwrite them, never
// release them.
char earlierHtml[] = "earlier html";
// These are writable static arrays because the record's fields are plain char pointers. They are
// recognised by address, not by content, so a reader that kept the old pointer is caught even
// though the text behind it would still be readable.
char earlierTemplate[] = "earlier template";
char earlierFlags[] = "earlier,flags";

ClientSettings staleSettings() {
  ClientSettings settings;
  std::memset(&settings, 'Z', sizeof settings);
  settings.htmlHeader = earlierHtml;
  settings.emailTemplate = earlierTemplate;
  settings.featureFlags = earlierFlags;
  settings.fileFormat = 77;
  return settings;
}

// Compares raw bytes, so padding and the unused tail of every text array count as well. A reader
// that merely put a terminator at the start of its texts would fail here; the record has to be
// cleared as a whole. Null pointers are expected to be zero bytes, as they are on the usual
// platforms.
bool allZero(const ClientSettings& settings) {
  ClientSettings zero;
  std::memset(&zero, 0, sizeof zero);
  return std::memcmp(&settings, &zero, sizeof zero) == 0;
}

// After a reader returned, exactly the record's non-null heap texts may be live, each in a
// block of its text's length plus the terminator; nothing foreign may have been released.
void expectBlocksHandedOver(const CountingBlocks& blocks, const ClientSettings& settings) {
  // Collects the pointers the record owns, to be set against the account kept by CountingBlocks. A
  // null field adds nothing, so for a zero record the expected set is empty and the same helper
  // then demands that no block is live.
  std::set<char*> expected;
  for (char* text : {settings.htmlHeader, settings.emailTemplate, settings.featureFlags}) {
    if (text == nullptr) continue;
    EXPECT_TRUE(text != earlierHtml && text != earlierTemplate && text != earlierFlags)
        << "a pointer of the earlier result was left in the record";
    expected.insert(text);
    auto found = blocks.live().find(text);
    // Stops this helper, not the calling test, because the next line dereferences the iterator. In
    // the caller the remaining checks still run.
    ASSERT_NE(found, blocks.live().end()) << "a heap text that the reader did not allocate";
    // An exact size, not a minimum: "alpha,beta" has 10 characters and must sit in a block of 11
    // bytes. A text with a NUL inside would also fail, since strlen would stop early.
    EXPECT_EQ(found->second, std::strlen(text) + 1) << text;
  }
  std::set<char*> live;
  for (const auto& [block, size] : blocks.live()) live.insert(block);
  // The loop above proves that each handed-over text is live; comparing the sets proves the
  // reverse, that nothing else is. A working buffer left behind by a reader appears here as an
  // extra element.
  EXPECT_EQ(live, expected) << "a block is live that the record does not hand over";
  EXPECT_TRUE(blocks.foreign().empty()) << "released a pointer it did not allocate";
}

// Makes a null pointer comparable and printable. Building a std::string from null is undefined,
// and the tests need null ("no block") to differ from an empty heap text, which comes out as "".
std::string text(const char* value) {
  return value != nullptr ? std::string(value) : "<null>";
}

// Adds the quotes but escapes nothing, so it fits only values without quotes, backslashes or
// control characters, such as the runs of one letter used for the width tests.
std::string quoted(const std::string& value) {
  return "\"" + value + "\"";
}

// ---------------------------------------------------------------------------------------
// The reader of "clientSettings"
// ---------------------------------------------------------------------------------------

TEST(ClientSettingsReader, FullAnswerFillsItsFieldsOnly) {
  // The body carries members that belong to the versioned answer as well, with valid values.
  // Reading them by mistake would therefore not produce an error, only a filled field, which is
  // why the fields that must stay empty are checked one by one below.
  CountingBlocks blocks;
  ClientSettings settings = staleSettings();
  const std::string body = R"({"publicKey":"PK","publicKeyId":"PKID","apiBaseUrl":"https://api",)"
                           R"("authUrl":"https://auth","htmlHeader":"<b>hi</b>",)"
                           R"("customerId":"ignored","domainId":"ignored","fileFormat":"2",)"
                           R"("emailTemplate":"ignored","docviewBaseUrl":"ignored",)"
                           R"("featureFlags":["ignored"],"unknown":{"x":[1]}})";
  ASSERT_EQ(readClientSettings(body, &settings, blocks), VQX_OK);
  EXPECT_STREQ(settings.publicKey, "PK");
  EXPECT_STREQ(settings.publicKeyId, "PKID");
  EXPECT_STREQ(settings.apiBaseUrl, "https://api");
  EXPECT_STREQ(settings.authUrl, "https://auth");
  EXPECT_EQ(text(settings.htmlHeader), "<b>hi</b>");
  // The body says "2", yet 1 is expected: the field holds the reader's preset, not something taken
  // from the answer.
  EXPECT_EQ(settings.fileFormat, 1) << "this call never reads fileFormat";
  EXPECT_EQ(settings.emailTemplate, nullptr);
  EXPECT_EQ(settings.featureFlags, nullptr);
  EXPECT_STREQ(settings.customerId, "");
  EXPECT_STREQ(settings.domainId, "");
  EXPECT_STREQ(settings.docviewBaseUrl, "");
  expectBlocksHandedOver(blocks, settings);
}

TEST(ClientSettingsReader, BodiesWithoutMembersReadAsAnEmptyObject) {
  // An empty body, blanks, an HTML page and a JSON null all count as an object without members, so
  // they succeed rather than report a bad answer. The last body shows that names are matched by
  // exact case: "PublicKey" and "publickey" are unknown members and are ignored.
  const char* bodies[] = {"{}",   "",        "<html><body>502 Bad Gateway</body></html>",
                          "null", "  \r\n ", R"({"PublicKey":"case matters","publickey":"x"})"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    CountingBlocks blocks;
    ClientSettings settings = staleSettings();
    ASSERT_EQ(readClientSettings(body, &settings, blocks), VQX_OK);
    // The expected record is built from zero bytes and compared as a block, so fields that the
    // test does not name are covered too. The address of htmlHeader cannot be predicted, so it is
    // copied from the result and its content is checked separately.
    ClientSettings expected;
    std::memset(&expected, 0, sizeof expected);
    expected.fileFormat = 1;
    expected.htmlHeader = settings.htmlHeader;
    EXPECT_EQ(std::memcmp(&settings, &expected, sizeof expected), 0)
        << "every field but htmlHeader and fileFormat must be zero";
    // A missing htmlHeader still yields a heap block, one byte long and holding the empty text.
    // The caller thus gets a pointer to release after success even when the answer had nothing in
    // it.
    ASSERT_NE(settings.htmlHeader, nullptr);
    EXPECT_STREQ(settings.htmlHeader, "");
    expectBlocksHandedOver(blocks, settings);
  }
}

// A document that ends or breaks before it closes is half an answer: the wrong shape (a zero
// record, nothing allocated), not the members before the fault.
// Cut short whatever stands before it (blanks, a byte order mark, comments), malformed, or
// naming a member twice anywhere: never an answer.
TEST(ClientSettingsReader, DocumentCutShortMalformedOrNamingAMemberTwiceHasTheWrongShape) {
  // The bodies fall into three groups: cut before the closing bracket, naming a member twice at
  // the top or deep inside an ignored member, and numbers that no double can hold. 1e400 lies
  // beyond the largest double, about 1.8e308. Most start with a good publicKey, so a reader that
  // kept what it had parsed before the fault would leave "kept" in the record.
  const char* bodies[] = {
      R"({"publicKey":"kept","publicKeyId":"k)",
      R"(/**/{"publicKey":"kept","apiBaseUrl":"https://cut.test")",
      "// x\n{\"publicKey\":\"kept\",\"base_url\":\"https://cut.test\",",
      "\xEF\xBB\xBF /* a */ // b\r [{\"publicKey\":\"kept\"}",
      R"({"publicKey":"kept","base_url":"a","publicKey":"other"})",
      R"({"publicKey":"kept","x":{"n":1,"n":1}})",
      R"({"publicKey":"kept","featureFlags":[{"a":1,"a":2}]})",
      R"({"publicKey":"kept","fileFormat":1e400,"authUrl":"a"})",
      R"({"publicKey":"kept","fileFormat":-1e400})",
      R"({"publicKey":"kept","fileFormat":1e999999999})",
      R"(  [{"publicKey":"kept"})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    CountingBlocks blocks;
    ClientSettings settings = staleSettings();
    EXPECT_EQ(readClientSettings(body, &settings, blocks), VQX_E_BAD_ANSWER);
    EXPECT_TRUE(allZero(settings));
    EXPECT_TRUE(blocks.live().empty());
    // The same body goes through the other two readers as well, because the verdict concerns the
    // document as a whole and must not depend on which members a reader looks for. The counter is
    // shared, which works because the first reader has to leave it without live blocks.
    ClientSettings versioned = staleSettings();
    EXPECT_EQ(readVersionedClientSettings(body, &versioned, blocks), VQX_E_BAD_ANSWER);
    EXPECT_TRUE(allZero(versioned));
    EXPECT_TRUE(blocks.live().empty());
    ClientVersion version;
    // The version record is filled with a marker byte and snapshotted, since its rule differs from
    // that of the settings records: a bad answer leaves it exactly as the caller had it, whereas
    // settings are cleared to zero.
    std::memset(&version, 'V', sizeof version);
    const ClientVersion before = version;
    EXPECT_EQ(readClientVersion(body, &version), VQX_E_BAD_ANSWER);
    EXPECT_EQ(std::memcmp(&version, &before, sizeof before), 0);
  }
}

TEST(ClientSettingsReader, MembersReadAsText) {
  struct Case {
    const char* json;
    const char* expected;
  } cases[] = {
      {"12345", "12345"},
      {"null", ""},
      {"true", "true"},
      {"false", "false"},
      {"-3", "-3"},
      {"1.5", "1.5"},
      {"18446744073709551615", "18446744073709551615"},
      {R"("caf\u00e9")", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    // Each value is tried in each of the four fields on its own, so a conversion that worked for
    // one member but was missing for another would be seen.
    for (const char* member : {"publicKey", "publicKeyId", "apiBaseUrl", "authUrl"}) {
      SCOPED_TRACE(std::string(member) + "=" + c.json);
      CountingBlocks blocks;
      ClientSettings settings = staleSettings();
      const std::string body = std::string("{\"") + member + "\":" + c.json + "}";
      ASSERT_EQ(readClientSettings(body, &settings, blocks), VQX_OK);
      const std::map<std::string, const char*> fields = {{"publicKey", settings.publicKey},
                                                         {"publicKeyId", settings.publicKeyId},
                                                         {"apiBaseUrl", settings.apiBaseUrl},
                                                         {"authUrl", settings.authUrl}};
      for (const auto& [name, value] : fields) {
        // Checks the other three fields too: a value stored under the wrong name would fail twice,
        // once in its own field and once in the one that should be empty.
        EXPECT_STREQ(value, name == member ? c.expected : "") << name;
      }
      expectBlocksHandedOver(blocks, settings);
    }
  }
}

// The texts are read in order; the first one that does not fit ends the reading.
TEST(ClientSettingsReader, WidthLimitsOfTheFourTexts) {
  // The longest accepted text is 1022 characters, and 126 for publicKeyId. One more is reported as
  // too long. The last case, 5000, shows that a text far over the limit is treated like one that
  // is over by a single character.
  struct Case {
    const char* member;
    std::size_t length;
    int status;
  } cases[] = {
      {"publicKey", 1022, VQX_OK},       {"publicKey", 1023, VQX_E_TOO_LONG},
      {"publicKeyId", 126, VQX_OK},      {"publicKeyId", 127, VQX_E_TOO_LONG},
      {"apiBaseUrl", 1022, VQX_OK},      {"apiBaseUrl", 1023, VQX_E_TOO_LONG},
      {"authUrl", 1022, VQX_OK},         {"authUrl", 1023, VQX_E_TOO_LONG},
      {"authUrl", 5000, VQX_E_TOO_LONG},
  };
  const std::vector<std::string> order = {"publicKey", "publicKeyId", "apiBaseUrl", "authUrl"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " of " + std::to_string(c.length));
    std::string body = "{";
    for (const std::string& name : order) {
      // The members that are not under test get short values that contain their own name, so a
      // field filled from the wrong member is recognisable in the failure output.
      const std::string value = name == c.member ? std::string(c.length, 'v') : "short-" + name;
      body += quoted(name) + ":" + quoted(value) + ",";
    }
    body += R"("htmlHeader":"H"})";
    CountingBlocks blocks;
    ClientSettings settings = staleSettings();
    ASSERT_EQ(readClientSettings(body, &settings, blocks), c.status);
    const std::map<std::string, const char*> fields = {{"publicKey", settings.publicKey},
                                                       {"publicKeyId", settings.publicKeyId},
                                                       {"apiBaseUrl", settings.apiBaseUrl},
                                                       {"authUrl", settings.authUrl}};
    // The number of characters that stay in the field after a cut, which equals the longest
    // accepted length. A text of 1023 thus leaves 1022 characters in the record.
    const std::size_t limit = std::string(c.member) == "publicKeyId" ? 126 : 1022;
    // Turns true once the cut member has been passed, which splits the fields into those read
    // before it and those not read any more. With publicKeyId at 127, publicKey holds its short
    // text, publicKeyId holds 126 times 'v', and apiBaseUrl and authUrl are empty.
    bool afterCut = false;
    for (const std::string& name : order) {
      const std::string stored = fields.at(name);
      if (name == c.member) {
        EXPECT_EQ(stored, std::string(std::min(c.length, limit), 'v'));
        afterCut = c.status != VQX_OK;
      } else if (afterCut) {
        EXPECT_EQ(stored, "") << name << " must not be read after the cut";
      } else {
        EXPECT_EQ(stored, "short-" + name);
      }
    }
    // Expected after a cut as well, so this reader must preset the format before it reads the
    // texts. The versioned reader differs: after the same kind of cut its fileFormat is still 0.
    EXPECT_EQ(settings.fileFormat, 1);
    if (c.status == VQX_OK) {
      EXPECT_EQ(text(settings.htmlHeader), "H");
    } else {
      // The heap text is read after the four fixed-width ones, so a cut in one of those means that
      // no block is taken and the caller has nothing to release.
      EXPECT_EQ(settings.htmlHeader, nullptr);
    }
    expectBlocksHandedOver(blocks, settings);
  }
}

TEST(ClientSettingsReader, HtmlHeaderOfAnyLengthIsReturnedWhole) {
  // The lengths straddle the limit of the fixed-width texts and go far past it. htmlHeader lives
  // in a heap block, so neither 1022 nor the size of a fixed buffer may bound it. The explicit
  // std::size_t gives all list elements the one type that the loop's initializer list needs.
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1024},
                             std::size_t{100000}}) {
    SCOPED_TRACE(length);
    const std::string html(length, 'h');
    CountingBlocks blocks;
    ClientSettings settings = staleSettings();
    ASSERT_EQ(readClientSettings(R"({"htmlHeader":")" + html + "\"}", &settings, blocks), VQX_OK);
    EXPECT_EQ(text(settings.htmlHeader), html);
    expectBlocksHandedOver(blocks, settings);
  }
}

TEST(ClientSettingsReader, RefusedHtmlBlockKeepsTheTextsAndReportsIt) {
  // Refuses the first allocation, which for this reader is the block for htmlHeader.
  CountingBlocks blocks(1);
  ClientSettings settings = staleSettings();
  ASSERT_EQ(
      readClientSettings(R"({"publicKey":"PK","authUrl":"A","htmlHeader":"H"})", &settings, blocks),
      VQX_E_NULL_TEXT);
  // One attempt and no retry. The texts read before it stay in the record with a status other than
  // success, so a caller that sees VQX_E_NULL_TEXT from this reader still has usable keys. The
  // versioned reader clears its record in the same situation.
  EXPECT_EQ(blocks.calls(), 1);
  EXPECT_EQ(settings.htmlHeader, nullptr);
  EXPECT_STREQ(settings.publicKey, "PK");
  EXPECT_STREQ(settings.authUrl, "A");
  EXPECT_EQ(settings.fileFormat, 1);
  expectBlocksHandedOver(blocks, settings);
}

TEST(ClientSettingsReader, WrongShapeLeavesAZeroRecordAndNoBlock) {
  // Covers roots that are no object, arrays or objects where a text belongs, and an htmlHeader
  // that is not a string. htmlHeader is stricter than the four fixed texts: null, 12 and true are
  // refused here, while the same values in publicKey are converted. Two bodies have a good member
  // before the bad one, and its value must not survive.
  const char* bodies[] = {
      "[1,2,3]",
      R"(["publicKey"])",
      R"("a string")",
      "42",
      "true",
      R"({"publicKey":["a"]})",
      R"({"publicKeyId":{"a":1}})",
      R"({"apiBaseUrl":[]})",
      R"({"publicKey":"ok","authUrl":{}})",
      R"({"htmlHeader":null})",
      R"({"htmlHeader":12})",
      R"({"htmlHeader":true})",
      R"({"htmlHeader":["x"]})",
      R"({"publicKey":"PK","htmlHeader":{"a":"b"}})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    CountingBlocks blocks;
    ClientSettings settings = staleSettings();
    EXPECT_EQ(readClientSettings(body, &settings, blocks), VQX_E_BAD_ANSWER);
    EXPECT_TRUE(allZero(settings));
    // Looks at the live blocks rather than at the number of calls, so a reader may allocate before
    // it finds the fault as long as it gives the block back.
    EXPECT_TRUE(blocks.live().empty());
    EXPECT_TRUE(blocks.foreign().empty());
  }
}

// ---------------------------------------------------------------------------------------
// The reader of the versioned settings answer
// ---------------------------------------------------------------------------------------

const char kFullVersionedAnswer[] =
    R"({"publicKey":"PK","publicKeyId":"PKID","apiBaseUrl":"https://api","authUrl":"https://auth",)"
    R"("customerId":"cust-1","domainId":"dom-1","htmlHeader":"<i>h</i>","fileFormat":"2",)"
    R"("emailTemplate":"Dear {name}","docviewBaseUrl":"https://view",)"
    R"("featureFlags":["alpha","beta"]})";

TEST(VersionedSettingsReader, FullAnswerFillsEveryField) {
  // The answer holds all members this reader knows, and three of them become heap blocks. The
  // closing helper checks that those three, and no working buffer, are what remains allocated.
  CountingBlocks blocks;
  ClientSettings settings = staleSettings();
  ASSERT_EQ(readVersionedClientSettings(kFullVersionedAnswer, &settings, blocks), VQX_OK);
  EXPECT_STREQ(settings.publicKey, "PK");
  EXPECT_STREQ(settings.publicKeyId, "PKID");
  EXPECT_STREQ(settings.apiBaseUrl, "https://api");
  EXPECT_STREQ(settings.authUrl, "https://auth");
  EXPECT_STREQ(settings.customerId, "cust-1");
  EXPECT_STREQ(settings.domainId, "dom-1");
  EXPECT_EQ(text(settings.htmlHeader), "<i>h</i>");
  // The answer carries the text "2"; the record holds the number 2. This is the one value that
  // moves the field away from its preset of 1.
  EXPECT_EQ(settings.fileFormat, 2);
  EXPECT_EQ(text(settings.emailTemplate), "Dear {name}");
  EXPECT_STREQ(settings.docviewBaseUrl, "https://view");
  EXPECT_EQ(text(settings.featureFlags), "alpha,beta");
  expectBlocksHandedOver(blocks, settings);
}

TEST(VersionedSettingsReader, BodiesWithoutMembers) {
  for (const char* body : {"{}", "", "<!DOCTYPE html><html></html>", "null"}) {
    SCOPED_TRACE(body);
    CountingBlocks blocks;
    ClientSettings settings = staleSettings();
    ASSERT_EQ(readVersionedClientSettings(body, &settings, blocks), VQX_OK);
    ClientSettings expected;
    std::memset(&expected, 0, sizeof expected);
    // An answer without members has the preset 1 for the format and two empty heap texts,
    // htmlHeader and emailTemplate. Their addresses are copied from the result so that the rest
    // can be compared byte by byte.
    expected.fileFormat = 1;
    expected.htmlHeader = settings.htmlHeader;
    expected.emailTemplate = settings.emailTemplate;
    EXPECT_EQ(std::memcmp(&settings, &expected, sizeof expected), 0);
    ASSERT_NE(settings.htmlHeader, nullptr);
    ASSERT_NE(settings.emailTemplate, nullptr);
    EXPECT_STREQ(settings.htmlHeader, "");
    EXPECT_STREQ(settings.emailTemplate, "");
    // A missing flag list gives null, unlike the two texts above, which give an empty block.
    // Callers have to test featureFlags for null before reading it.
    EXPECT_EQ(settings.featureFlags, nullptr);
    expectBlocksHandedOver(blocks, settings);
  }
}

TEST(VersionedSettingsReader, FeatureFlags) {
  // The flags are joined with commas, and empty ones are kept: ["","a"] becomes ",a" and ["a",""]
  // becomes "a,". An empty list gives no block, whereas a list with one empty flag gives a block
  // with the empty text. A member that is no list, such as "a,b", 7 or null, counts as absent and
  // is not an error.
  struct Case {
    const char* json;      // the member's value; null: absent
    const char* expected;  // null: no block
  } cases[] = {
      {R"(["a","b","c"])", "a,b,c"},
      {R"(["x"])", "x"},
      {R"([])", nullptr},
      {R"("a,b")", nullptr},
      {nullptr, nullptr},
      {"null", nullptr},
      {"7", nullptr},
      {R"({"a":"b"})", nullptr},
      {R"(["","a"])", ",a"},
      {R"(["a",""])", "a,"},
      {R"([""])", ""},
      {R"(["with space","caf\u00e9"])", "with space,caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json != nullptr ? c.json : "<absent>");
    // A null json pointer builds the body "{}", so the absent member goes through the same checks
    // as the present ones.
    const std::string body =
        c.json != nullptr ? std::string(R"({"featureFlags":)") + c.json + "}" : "{}";
    CountingBlocks blocks;
    ClientSettings settings = staleSettings();
    ASSERT_EQ(readVersionedClientSettings(body, &settings, blocks), VQX_OK);
    // Both sides pass through text(), which keeps "no block" and "a block with an empty text"
    // apart. The cases [] and [""] would look alike if null were mapped to "".
    EXPECT_EQ(text(settings.featureFlags), text(c.expected));
    expectBlocksHandedOver(blocks, settings);
  }
}

TEST(VersionedSettingsReader, FileFormat) {
  // Only the exact text "2" selects format 2. "20" must not match by its first character, and " 2"
  // and "2 " are not trimmed. Unknown texts fall back to 1 without an error, while a value that is
  // not a string, such as the number 2, is refused in the wrong-shape test below.
  struct Case {
    const char* json;
    int expected;
  } cases[] = {
      {R"("2")", 2}, {R"("1")", 1}, {R"("3")", 1},  {R"("20")", 1},
      {R"("")", 1},  {nullptr, 1},  {R"(" 2")", 1}, {R"("2 ")", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json != nullptr ? c.json : "<absent>");
    const std::string body =
        c.json != nullptr ? std::string(R"({"fileFormat":)") + c.json + "}" : "{}";
    CountingBlocks blocks;
    ClientSettings settings = staleSettings();
    ASSERT_EQ(readVersionedClientSettings(body, &settings, blocks), VQX_OK);
    EXPECT_EQ(settings.fileFormat, c.expected);
    expectBlocksHandedOver(blocks, settings);
  }
}

TEST(VersionedSettingsReader, IdentifiersAreCutWithoutNotice) {
  // The two identifiers hold 127 characters, one more than publicKeyId, and differ from it in the
  // outcome too: a longer one is shortened and the status stays VQX_OK. Of 128 or 200 characters,
  // 127 are stored.
  for (std::size_t length :
       {std::size_t{126}, std::size_t{127}, std::size_t{128}, std::size_t{200}}) {
    for (const char* member : {"customerId", "domainId"}) {
      SCOPED_TRACE(std::string(member) + " of " + std::to_string(length));
      const std::string body = std::string("{\"") + member + "\":\"" + std::string(length, 'i') +
                               R"(","docviewBaseUrl":"after"})";
      CountingBlocks blocks;
      ClientSettings settings = staleSettings();
      ASSERT_EQ(readVersionedClientSettings(body, &settings, blocks), VQX_OK);
      const char* field =
          std::string(member) == "customerId" ? settings.customerId : settings.domainId;
      // The template argument of min is spelled out because length is a std::size_t and 127 an
      // int, and the compiler cannot deduce one type from the two.
      EXPECT_EQ(std::string(field), std::string(std::min<std::size_t>(length, 127), 'i'));
      EXPECT_STREQ(settings.docviewBaseUrl, "after") << "the reading goes on after a cut id";
      expectBlocksHandedOver(blocks, settings);
    }
  }
}

TEST(VersionedSettingsReader, ViewerUrlTooLongClearsEverything) {
  // 1022 is the longest viewer URL that fits, 1023 the shortest that does not, and 4000 is far
  // over. The status is the same as for the leading texts, but the record is treated differently:
  // here it is cleared completely.
  for (std::size_t length : {std::size_t{1022}, std::size_t{1023}, std::size_t{4000}}) {
    SCOPED_TRACE(length);
    std::string body = kFullVersionedAnswer;
    const std::string viewer = R"("https://view")";
    // Only the viewer URL is exchanged in the full answer. The heap texts therefore have content
    // and would be left allocated if the failing path did not release them.
    body.replace(body.find(viewer), viewer.size(), quoted(std::string(length, 'u')));
    CountingBlocks blocks;
    ClientSettings settings = staleSettings();
    const int status = readVersionedClientSettings(body, &settings, blocks);
    // Holds for the failing lengths as well, so by the time the URL is found too long, all three
    // blocks have been taken. The reader has to release them before it clears the record, since
    // afterwards the pointers are gone.
    EXPECT_EQ(blocks.calls(), 3) << "htmlHeader, emailTemplate and featureFlags were allocated";
    if (length <= 1022) {
      ASSERT_EQ(status, VQX_OK);
      EXPECT_EQ(std::string(settings.docviewBaseUrl), std::string(length, 'u'));
      EXPECT_EQ(text(settings.featureFlags), "alpha,beta");
    } else {
      EXPECT_EQ(status, VQX_E_TOO_LONG);
      EXPECT_TRUE(allZero(settings));
    }
    // With a cleared record the helper expects no live block at all, which is the proof that the
    // three allocations were given back.
    expectBlocksHandedOver(blocks, settings);
  }
}

TEST(VersionedSettingsReader, LeadingTextTooLongKeepsWhatCameBefore) {
  std::string body = kFullVersionedAnswer;
  const std::string keyId = R"("PKID")";
  // 127 characters is one more than publicKeyId can take. Being one of the leading texts, it stops
  // the reading early, before any heap text is reached.
  body.replace(body.find(keyId), keyId.size(), quoted(std::string(127, 'k')));
  CountingBlocks blocks;
  ClientSettings settings = staleSettings();
  ASSERT_EQ(readVersionedClientSettings(body, &settings, blocks), VQX_E_TOO_LONG);
  // No block was even asked for: the leading texts come before the heap texts in the reading
  // order, so this path has nothing to release.
  EXPECT_EQ(blocks.calls(), 0);
  ClientSettings expected;
  std::memset(&expected, 0, sizeof expected);
  std::strcpy(expected.publicKey, "PK");
  // 126 characters of the cut text, followed by the zero byte that the memset above left in place
  // as the terminator. apiBaseUrl, authUrl and the rest stay zero because they come later in the
  // order. What came before the cut is kept here, unlike after a viewer URL that is too long.
  std::memset(expected.publicKeyId, 'k', 126);
  EXPECT_EQ(std::memcmp(&settings, &expected, sizeof expected), 0)
      << "publicKey and the cut publicKeyId, every other byte zero, fileFormat not preset";
  expectBlocksHandedOver(blocks, settings);
}

TEST(VersionedSettingsReader, WrongShapeLeavesAZeroRecordAndNoBlock) {
  // Each member replaced in the full answer, so that every block before it has been taken.
  struct Case {
    const char* member;
    const char* json;
  } cases[] = {
      {"publicKey", "[]"},
      {"publicKeyId", "{}"},
      {"apiBaseUrl", R"(["a"])"},
      {"authUrl", R"({"a":1})"},
      {"customerId", "[]"},
      {"domainId", "{}"},
      {"htmlHeader", "null"},
      {"htmlHeader", "1"},
      {"fileFormat", "2"},
      {"fileFormat", "null"},
      {"fileFormat", "[\"2\"]"},
      {"emailTemplate", "null"},
      {"emailTemplate", "false"},
      {"docviewBaseUrl", "[]"},
      {"featureFlags", "[1]"},
      {"featureFlags", R"(["a",null])"},
      {"featureFlags", R"(["a",["b"]])"},
      {"featureFlags", R"([{"a":"b"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + "=" + c.json);
    Json::Value root;
    // The answer is parsed, changed and written again instead of being edited as text, so one
    // table can swap a member for any JSON value. The second parse writes straight into the
    // member's slot; the default reader accepts a bare null, 1 or "2"-like scalar as a whole
    // document, which this relies on.
    Json::Reader().parse(kFullVersionedAnswer, root);
    Json::Reader().parse(c.json, root[c.member]);
    const std::string body = vqxtest::plainString(Json::FastWriter().write(root));
    CountingBlocks blocks;
    ClientSettings settings = staleSettings();
    EXPECT_EQ(readVersionedClientSettings(body, &settings, blocks), VQX_E_BAD_ANSWER);
    EXPECT_TRUE(allZero(settings));
    // Asks for no live block but not for zero calls, because a fault in a late member such as
    // featureFlags may be found after earlier texts were already copied to the heap.
    EXPECT_TRUE(blocks.live().empty()) << "a block was left allocated";
    EXPECT_TRUE(blocks.foreign().empty());
  }
  // When the root itself is no object the reader must give up before it allocates, hence the check
  // on calls() here in place of the one on live blocks. "[]" is refused although it is just as
  // empty as "{}", which is accepted.
  for (const char* body : {"[]", R"(["publicKey","PK"])", R"("text")", "3.5"}) {
    SCOPED_TRACE(body);
    CountingBlocks blocks;
    ClientSettings settings = staleSettings();
    EXPECT_EQ(readVersionedClientSettings(body, &settings, blocks), VQX_E_BAD_ANSWER);
    EXPECT_TRUE(allZero(settings));
    EXPECT_EQ(blocks.calls(), 0);
  }
}

// Every allocation refused in turn, on answers that end in each of the reader's outcomes:
// whatever the path, only the blocks the record hands over are live afterwards.
TEST(VersionedSettingsReader, RefusedBlocksOnEveryPathLeaveNothingBehind) {
  // Fails on the viewer URL, after the heap texts have been copied. It is the path with the most
  // to undo.
  std::string viewerTooLong = kFullVersionedAnswer;
  const std::string viewer = R"("https://view")";
  viewerTooLong.replace(viewerTooLong.find(viewer), viewer.size(), quoted(std::string(1023, 'u')));
  std::string badFlag = kFullVersionedAnswer;
  // The 6 characters are the word beta with its two quotes, so the list becomes ["alpha",5]. The
  // first flag is good and the second has the wrong type, which makes the reader fail in the
  // middle of the list.
  badFlag.replace(badFlag.find(R"("beta")"), 6, "5");

  struct Case {
    std::string body;
    int status;  // with no allocation refused
  } cases[] = {
      {kFullVersionedAnswer, VQX_OK},
      {viewerTooLong, VQX_E_TOO_LONG},
      {badFlag, VQX_E_BAD_ANSWER},
  };
  for (const Case& c : cases) {
    // 0 is the run without a refusal; 1, 2 and 3 refuse the blocks for htmlHeader, emailTemplate
    // and featureFlags, as the expectations below show. Crossed with the three answers this makes
    // 12 runs.
    for (int refuse = 0; refuse <= 3; ++refuse) {
      SCOPED_TRACE("allocation " + std::to_string(refuse) + " refused, answer status " +
                   std::to_string(c.status));
      CountingBlocks blocks(refuse);
      ClientSettings settings = staleSettings();
      const int status = readVersionedClientSettings(c.body, &settings, blocks);
      // Placed before the branches so that it runs for each outcome. It holds for cleared records
      // too, where it demands that nothing is live.
      expectBlocksHandedOver(blocks, settings);
      if (refuse == 1) {
        // No block for htmlHeader: the whole answer is given up.
        EXPECT_EQ(status, VQX_E_NULL_TEXT);
        EXPECT_TRUE(allZero(settings));
        continue;
      }
      // Losing the second or third block does not change the status. With the good answer the call
      // still succeeds, so a null emailTemplate or featureFlags together with VQX_OK can also mean
      // that memory ran out, and callers have to check these pointers.
      EXPECT_EQ(status, c.status);
      if (status != VQX_OK) {
        EXPECT_TRUE(allZero(settings));
        continue;
      }
      EXPECT_EQ(text(settings.htmlHeader), "<i>h</i>");
      EXPECT_EQ(text(settings.emailTemplate), refuse == 2 ? "<null>" : "Dear {name}");
      // Refusing the third block costs only the flags; refusing the second costs only the
      // template, and the flags are still joined and stored. The viewer URL is filled in both
      // cases.
      EXPECT_EQ(text(settings.featureFlags), refuse == 3 ? "<null>" : "alpha,beta");
      EXPECT_STREQ(settings.docviewBaseUrl, "https://view");
    }
  }
}

// A text holding a NUL would reach its C field or heap block cut at the NUL, silently: every
// copied text refuses it as the wrong shape, with each reader's rule for the record.
ClientVersion staleVersion();

TEST(SettingsReaders, TextsWithANulHaveTheWrongShape) {
  enum class Reader { kSettings, kVersioned, kVersion };
  const struct {
    Reader reader;
    std::string body;
  } cases[] = {
      {Reader::kSettings, R"({"publicKey":"a\u0000b"})"},
      {Reader::kSettings, R"({"authUrl":"https://a\u0000.evil/"})"},
      {Reader::kSettings, R"({"htmlHeader":"<b>\u0000</b>"})"},
      {Reader::kVersioned, R"({"apiBaseUrl":"https://a\u0000.evil/"})"},
      {Reader::kVersioned, R"({"customerId":"c\u0000d"})"},
      {Reader::kVersioned, R"({"htmlHeader":"h\u0000"})"},
      {Reader::kVersioned, R"({"emailTemplate":"\u0000tail"})"},
      {Reader::kVersioned, R"({"docviewBaseUrl":"https://v\u0000.evil/"})"},
      {Reader::kVersioned, R"({"featureFlags":["a\u0000b","c"]})"},
      {Reader::kVersion, R"({"base_url":"https://a\u0000.evil/"})"},
      {Reader::kVersion, R"({"base_url":"b","zul_client_download_url":"d\u0000"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    CountingBlocks blocks;
    ClientSettings settings = staleSettings();
    ClientVersion version = staleVersion();
    // The version record has to survive unchanged, so it is snapshotted; the settings record has
    // to end up zero and needs no copy.
    const ClientVersion before = version;
    switch (c.reader) {
      case Reader::kSettings:
        EXPECT_EQ(readClientSettings(c.body, &settings, blocks), VQX_E_BAD_ANSWER);
        EXPECT_TRUE(allZero(settings));
        break;
      case Reader::kVersioned:
        EXPECT_EQ(readVersionedClientSettings(c.body, &settings, blocks), VQX_E_BAD_ANSWER);
        EXPECT_TRUE(allZero(settings));
        break;
      case Reader::kVersion:
        EXPECT_EQ(readClientVersion(c.body, &version), VQX_E_BAD_ANSWER);
        EXPECT_EQ(std::memcmp(&version, &before, sizeof before), 0);
        break;
    }
    EXPECT_TRUE(blocks.live().empty());
  }
}

// ---------------------------------------------------------------------------------------
// The reader of "clientDetails"
// ---------------------------------------------------------------------------------------

ClientVersion staleVersion() {
  // Zeroed first so that the bytes behind each short text have a known value and whole records can
  // be compared. The texts differ from field to field, which lets a test tell a field that kept
  // its own old content from one that received another's.
  ClientVersion version;
  std::memset(&version, 0, sizeof version);
  std::strcpy(version.base_url, "old base");
  std::strcpy(version.api_path, "old api");
  std::strcpy(version.uri_path, "old uri");
  std::strcpy(version.zul_client_download_url, "old download");
  std::strcpy(version.zul_client_version, "old version");
  return version;
}

TEST(ClientVersionReader, EachMemberGoesToItsField) {
  ClientVersion version = staleVersion();
  ASSERT_EQ(readClientVersion(R"({"base_url":"B","api_path":"A","uri_path":"U",)"
                              R"("zul_client_version":3,"zul_client_download_url":"D",)"
                              R"("other":[1]})",
                              &version),
            VQX_OK);
  EXPECT_STREQ(version.base_url, "B");
  EXPECT_STREQ(version.api_path, "A");
  EXPECT_STREQ(version.uri_path, "U");
  // The answer has the number 3, not a string: this reader converts scalars to text in the same
  // way as the settings readers.
  EXPECT_STREQ(version.zul_client_version, "3");
  EXPECT_STREQ(version.zul_client_download_url, "D");
}

TEST(ClientVersionReader, BodiesWithoutMembersEmptyEveryField) {
  for (const char* body : {"{}", "", "<html>maintenance</html>", "null"}) {
    SCOPED_TRACE(body);
    ClientVersion version = staleVersion();
    ASSERT_EQ(readClientVersion(body, &version), VQX_OK);
    for (const char* field : {version.base_url, version.api_path, version.uri_path,
                              version.zul_client_download_url, version.zul_client_version}) {
      // Success overwrites the old content with empty texts; a missing member does not mean "keep
      // what was there". Only the text is checked, so the bytes behind the terminator are left
      // open.
      EXPECT_STREQ(field, "");
    }
  }
}

// Reading order: base_url, api_path, uri_path, zul_client_version, zul_client_download_url.
TEST(ClientVersionReader, TextTooLongStopsTheReadingInItsOrder) {
  // The order matters to the result, because fields before the cut get new content and fields
  // after it keep the old. zul_client_version is read before the download URL, although the
  // settings above list them the other way round in the record.
  const std::vector<std::string> order = {"base_url", "api_path", "uri_path", "zul_client_version",
                                          "zul_client_download_url"};
  for (const std::string& longMember : order) {
    for (std::size_t length : {std::size_t{1022}, std::size_t{1023}}) {
      SCOPED_TRACE(longMember + " of " + std::to_string(length));
      std::string body = "{";
      for (const std::string& name : order) {
        body += quoted(name) + ":" +
                quoted(name == longMember ? std::string(length, 'L') : "new " + name) + ",";
      }
      // The loop leaves a comma after the last member; it is replaced by the closing brace, which
      // makes the body valid JSON without a special case in the loop.
      body.back() = '}';
      ClientVersion version = staleVersion();
      const ClientVersion before = version;
      const int status = readClientVersion(body, &version);
      EXPECT_EQ(status, length == 1022 ? VQX_OK : VQX_E_TOO_LONG);
      // Pairs each field with its content before the call. For uri_path of 1023 characters the
      // result is "new base_url", "new api_path", 1022 times 'L', and then "old version" and "old
      // download" in the last two fields.
      const std::map<std::string, std::pair<const char*, const char*>> fields = {
          {"base_url", {version.base_url, before.base_url}},
          {"api_path", {version.api_path, before.api_path}},
          {"uri_path", {version.uri_path, before.uri_path}},
          {"zul_client_version", {version.zul_client_version, before.zul_client_version}},
          {"zul_client_download_url",
           {version.zul_client_download_url, before.zul_client_download_url}},
      };
      bool afterCut = false;
      for (const std::string& name : order) {
        const auto& [now, was] = fields.at(name);
        if (name == longMember) {
          EXPECT_EQ(std::string(now), std::string(std::min<std::size_t>(length, 1022), 'L'));
          afterCut = status != VQX_OK;
        } else if (afterCut) {
          // The settings readers clear their record first and leave later fields empty; this one
          // writes only what it has read. After VQX_E_TOO_LONG the record is therefore a mix of
          // new and old texts.
          EXPECT_STREQ(now, was) << name << " must keep the caller's content";
        } else {
          EXPECT_EQ(std::string(now), "new " + name);
        }
      }
    }
  }
}

TEST(ClientVersionReader, WrongShapeLeavesTheRecordAsItWas) {
  // In the last two bodies base_url is a good "B" and a later member has the wrong type, yet "B"
  // must not reach the record. The shape of all members has to be settled before the first field
  // is written. A text that is too long is different: that one is found while writing and leaves a
  // partly updated record.
  const char* bodies[] = {
      "[]",
      R"(["base_url"])",
      R"("text")",
      "1",
      R"({"base_url":[]})",
      R"({"base_url":"B","api_path":"A","uri_path":{}})",
      R"({"base_url":"B","zul_client_download_url":["D"]})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    ClientVersion version = staleVersion();
    const ClientVersion before = version;
    EXPECT_EQ(readClientVersion(body, &version), VQX_E_BAD_ANSWER);
    EXPECT_EQ(std::memcmp(&version, &before, sizeof version), 0);
  }
}

// The parser throws past its nesting limit; each reader must turn that into a status.
TEST(AllReaders, AnswerNestedBeyondTheParserLimitIsOfTheWrongShape) {
  // The enclosing object adds a level of its own, so 1000 brackets already nest 1001 deep. The
  // larger depth makes sure that the parser stops at its limit and does not recurse all the way
  // down.
  for (std::size_t depth : {std::size_t{1000}, std::size_t{20000}}) {
    SCOPED_TRACE(depth);
    const std::string body = R"({"publicKey":"PK","base_url":"B","x":)" + std::string(depth, '[') +
                             std::string(depth, ']') + "}";
    CountingBlocks blocks;
    ClientSettings settings = staleSettings();
    EXPECT_EQ(readClientSettings(body, &settings, blocks), VQX_E_BAD_ANSWER);
    EXPECT_TRUE(allZero(settings));
    // The first reader has cleared the record, so it is made stale again; otherwise the second
    // allZero check would pass even if the versioned reader wrote nothing.
    settings = staleSettings();
    EXPECT_EQ(readVersionedClientSettings(body, &settings, blocks), VQX_E_BAD_ANSWER);
    EXPECT_TRUE(allZero(settings));
    EXPECT_EQ(blocks.calls(), 0);
    ClientVersion version = staleVersion();
    const ClientVersion before = version;
    EXPECT_EQ(readClientVersion(body, &version), VQX_E_BAD_ANSWER);
    EXPECT_EQ(std::memcmp(&version, &before, sizeof version), 0);
  }
}

// ---------------------------------------------------------------------------------------
// The URL of the versioned query
// ---------------------------------------------------------------------------------------

TEST(VersionedSettingsUrl, Table) {
  struct Case {
    const char* host;
    int32_t version;
    bool email, agentless, versionOverride;
    const char* url;
  } cases[] = {
      {"svc.example", 12, false, true, false,
       "https://svc.example/r3_zul/v1/zul/core/clientSettings?v=12&email=false&agentless=1"},
      {"h", -7, false, false, false,
       "https://h/r3_zul/v1/zul/core/clientSettings?v=-7&email=false&agentless=0"},
      {"h", 0, false, false, false,
       "https://h/r3_zul/v1/zul/core/clientSettings?v=0&email=false&agentless=0"},
      {"h", 5, true, true, true,
       "https://h/r3_zul/v1/zul/core/clientSettings?v=5&email=true&agentless=1"
       "&versionOverride=true"},
      {"h", 1, true, false, true,
       "https://h/r3_zul/v1/zul/core/clientSettings?v=1&email=true&agentless=0"
       "&versionOverride=true"},
      {"h", INT32_MIN, false, false, false,
       "https://h/r3_zul/v1/zul/core/clientSettings?v=-2147483648&email=false&agentless=0"},
      {"h", INT32_MAX, false, false, false,
       "https://h/r3_zul/v1/zul/core/clientSettings?v=2147483647&email=false&agentless=0"},
      {"HTTP://h:8080", 3, false, false, false,
       "HTTP://h:8080/r3_zul/v1/zul/core/clientSettings?v=3&email=false&agentless=0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vqx::settings::versionedSettingsUrl(c.host, c.version, c.email, c.agentless,
                                                  c.versionOverride),
              c.url);
  }
}

// ---------------------------------------------------------------------------------------
// The exports against the test service
// ---------------------------------------------------------------------------------------

using vqxtest::RecordedRequest;

constexpr char kSettingsPath[] = "/r3_zul/v1/zul/core/clientSettings";
constexpr char kVersionPath[] = "/auth/v1/clientDetails";

// Names the export a test drives, so that one loop can hold all three to a shared rule and branch
// only where their records differ.
enum class Call { kSettings, kVersioned, kVersion };

const char* callName(Call call) {
  switch (call) {
    case Call::kSettings:
      return "getClientSettings";
    case Call::kVersioned:
      return "getClientSettingsWithVersion";
    case Call::kVersion:
      return "getClientVersion";
  }
  return "?";
}

const char* pathOf(Call call) {
  // The two settings calls share a path and differ in the query, so one scripted answer serves
  // both. A test that has to tell them apart looks at the recorded target.
  return call == Call::kVersion ? kVersionPath : kSettingsPath;
}

// Like the other stale records this is filled with a marker byte, but here the texts get a
// terminator at the end, because tests read them as C strings even when the call did not write
// them.
RestErrorInfo staleError() {
  RestErrorInfo info;
  std::memset(&info, 'e', sizeof info);
  info.message[sizeof info.message - 1] = '\0';
  info.requestId[sizeof info.requestId - 1] = '\0';
  info.apiError.message[sizeof info.apiError.message - 1] = '\0';
  info.apiError.developerMessage[sizeof info.apiError.developerMessage - 1] = '\0';
  return info;
}

// The caller's records as a call finds them, and what the call left in them.
struct Records {
  // The initialisers run for each new object, so a plain "Records records;" starts stale. Copying
  // one copies the pointers and not the texts behind them; a copy serves for comparing bytes and
  // must not release anything as well.
  ClientSettings settings = staleSettings();
  ClientVersion version = staleVersion();
  RestErrorInfo error = staleError();

  // Releases the heap texts a successful call handed over (never the stand-ins).
  void releaseHandedOver() {
    for (char** text : {&settings.htmlHeader, &settings.emailTemplate, &settings.featureFlags}) {
      if (*text != earlierHtml && *text != earlierTemplate && *text != earlierFlags) {
        freeRestCallData(*text);
      }
      *text = nullptr;
    }
  }
};

// Valid defaults for the calls that need an identity. A test for one bad argument replaces that
// value and keeps the others good, so the refusal can come from nothing else.
struct Identity {
  const char* customerId = "cust-1";
  const char* domainId = "dom-1";
  const char* authorization = "Bearer token-1";
};

// Runs the chosen export with the stale records. The versioned call gets the fixed arguments 12,
// 0, 1, 0, which make the query "?v=12&email=false&agentless=1" that some tests expect.
// getClientVersion takes no identity, so that parameter is ignored for it.
int invoke(Call call, const char* host, Records& records, const Identity& identity = {}) {
  switch (call) {
    case Call::kSettings:
      return getClientSettings(host, identity.customerId, identity.domainId, identity.authorization,
                               &records.settings, &records.error);
    case Call::kVersioned:
      return getClientSettingsWithVersion(host, identity.customerId, identity.domainId,
                                          identity.authorization, 12, 0, 1, 0, &records.settings,
                                          &records.error);
    case Call::kVersion:
      return getClientVersion(host, &records.version, &records.error);
  }
  return 0;
}

// Compares the output record that belongs to the call, plus the error record. The other output
// record is left out, since the call was not given it. Pointers are compared as addresses, so a
// changed heap pointer counts as a difference even if the text is equal.
bool sameBytes(const Records& a, const Records& b, Call call) {
  const bool output = call == Call::kVersion
                          ? std::memcmp(&a.version, &b.version, sizeof a.version) == 0
                          : std::memcmp(&a.settings, &b.settings, sizeof a.settings) == 0;
  return output && std::memcmp(&a.error, &b.error, sizeof a.error) == 0;
}

class SettingsWireTest : public vqxtest::LibraryFixture {
 protected:
  // Uses EXPECT because gtest's ASSERT macros can only be used in functions that return void. The
  // empty case returns a default request, since front() on an empty vector is undefined; the
  // caller's own checks then fail with readable output.
  RecordedRequest onlyRequest() {
    const std::vector<RecordedRequest> seen = service().requests();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? RecordedRequest{} : seen.front();
  }
  std::string host() { return service().host(); }
};

TEST_F(SettingsWireTest, ClientSettingsRequestAndRecord) {
  service().script(kSettingsPath,
                   vqxtest::json(200, R"({"publicKey":"PK","publicKeyId":"PKID",)"
                                      R"("apiBaseUrl":"https://api","authUrl":"https://auth",)"
                                      R"("htmlHeader":"<b>h</b>","fileFormat":"2",)"
                                      R"("customerId":"not read"})"));
  Records records;
  // Taken before the call, because on success the error record must keep the caller's bytes:
  // neither cleared nor filled with a success message.
  const RestErrorInfo errorBefore = records.error;
  ASSERT_EQ(invoke(Call::kSettings, host().c_str(), records), VQX_OK);

  const RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.listener, "https");
  EXPECT_EQ(request.method, "GET");
  // The target equals the path exactly, so the unversioned call adds no query string.
  EXPECT_EQ(request.target, kSettingsPath);
  EXPECT_EQ(request.body, "");
  // The library's own headers go out in the byte order of their names.
  EXPECT_EQ(request.headerNames(),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "Authorization",
                                      "Content-Type", "charsets", "x-tolm-customer-id",
                                      "x-tolm-domain-id", "x-tolm-session-id"}));
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
  EXPECT_EQ(request.header("x-tolm-customer-id"), "cust-1");
  EXPECT_EQ(request.header("x-tolm-domain-id"), "dom-1");
  // Only the length is checked, 32 characters, as the test has no way to know the value in
  // advance.
  EXPECT_EQ(request.header("x-tolm-session-id").size(), 32u);
  EXPECT_EQ(request.header("charsets"), "utf-8");

  EXPECT_STREQ(records.settings.publicKey, "PK");
  EXPECT_STREQ(records.settings.publicKeyId, "PKID");
  EXPECT_STREQ(records.settings.apiBaseUrl, "https://api");
  EXPECT_STREQ(records.settings.authUrl, "https://auth");
  EXPECT_EQ(text(records.settings.htmlHeader), "<b>h</b>");
  EXPECT_EQ(records.settings.fileFormat, 1);
  EXPECT_STREQ(records.settings.customerId, "");
  EXPECT_EQ(records.settings.emailTemplate, nullptr);
  EXPECT_EQ(records.settings.featureFlags, nullptr);
  EXPECT_EQ(std::memcmp(&records.error, &errorBefore, sizeof errorBefore), 0)
      << "success wrote into the error record";
  records.releaseHandedOver();
}

TEST_F(SettingsWireTest, VersionedQueryTargets) {
  struct Case {
    int32_t version;
    // Any nonzero flag counts as set, not just 1. The row with 2, 0xff and 0x80 would fail if the
    // library compared with 1 or looked at the lowest bit: 2 and 0x80 both have that bit clear.
    VqxFlag email, agentless, versionOverride;
    const char* query;
  } cases[] = {
      {12, 0, 1, 0, "?v=12&email=false&agentless=1"},
      {-7, 0, 0, 0, "?v=-7&email=false&agentless=0"},
      {0, 0, 0, 0, "?v=0&email=false&agentless=0"},
      {3, 1, 1, 1, "?v=3&email=true&agentless=1&versionOverride=true"},
      {3, 2, 0xff, 0x80, "?v=3&email=true&agentless=1&versionOverride=true"},
      {INT32_MIN, 1, 0, 0, "?v=-2147483648&email=true&agentless=0"},
      {INT32_MAX, 0, 0, 1, "?v=2147483647&email=false&agentless=0&versionOverride=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Clears what the previous row recorded, since onlyRequest expects exactly one request. The
    // answer is scripted again after the reset.
    service().reset();
    service().script(kSettingsPath, vqxtest::json(200, "{}"));
    Records records;
    ASSERT_EQ(getClientSettingsWithVersion(host().c_str(), "cust-1", "dom-1", "Bearer token-1",
                                           c.version, c.email, c.agentless, c.versionOverride,
                                           &records.settings, &records.error),
              VQX_OK);
    const RecordedRequest request = onlyRequest();
    EXPECT_EQ(request.method, "GET");
    // The answer is scripted for the path alone, so a wrong query would still be answered with
    // 200. This comparison is what checks the query, including the order of its parameters.
    EXPECT_EQ(request.target, std::string(kSettingsPath) + c.query);
    EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
    EXPECT_EQ(request.header("x-tolm-customer-id"), "cust-1");
    EXPECT_EQ(request.header("x-tolm-domain-id"), "dom-1");
    records.releaseHandedOver();
  }
}

TEST_F(SettingsWireTest, VersionedAnswerFillsEveryField) {
  service().script(kSettingsPath, vqxtest::json(200, kFullVersionedAnswer));
  Records records;
  const RestErrorInfo errorBefore = records.error;
  // The heap texts now come from the library's real allocation and not from CountingBlocks, so
  // from here on the test owns them.
  ASSERT_EQ(invoke(Call::kVersioned, host().c_str(), records), VQX_OK);
  EXPECT_STREQ(records.settings.publicKey, "PK");
  EXPECT_STREQ(records.settings.publicKeyId, "PKID");
  EXPECT_STREQ(records.settings.apiBaseUrl, "https://api");
  EXPECT_STREQ(records.settings.authUrl, "https://auth");
  EXPECT_STREQ(records.settings.customerId, "cust-1");
  EXPECT_STREQ(records.settings.domainId, "dom-1");
  EXPECT_EQ(text(records.settings.htmlHeader), "<i>h</i>");
  EXPECT_EQ(records.settings.fileFormat, 2);
  EXPECT_EQ(text(records.settings.emailTemplate), "Dear {name}");
  EXPECT_STREQ(records.settings.docviewBaseUrl, "https://view");
  EXPECT_EQ(text(records.settings.featureFlags), "alpha,beta");
  EXPECT_EQ(std::memcmp(&records.error, &errorBefore, sizeof errorBefore), 0);
  // The caller may release with the C runtime directly as well.
  std::free(records.settings.htmlHeader);
  std::free(records.settings.emailTemplate);
  std::free(records.settings.featureFlags);
}

TEST_F(SettingsWireTest, OnlyTheUnversionedCallFollowsTheConfiguredApiPath) {
  // Changes the library's configuration before any call is made; the null arguments are the
  // settings this test does not concern.
  ASSERT_EQ(setConfiguration(nullptr, "/custom/base/", nullptr, nullptr, 0), VQX_OK);
  service().script("/custom/base/clientSettings", vqxtest::json(200, "{}"));
  // Both paths are scripted, so a call that goes to the wrong one still gets a good answer, and
  // the mistake shows as a wrong target below instead of as a status.
  service().script(kSettingsPath, vqxtest::json(200, "{}"));
  Records first;
  ASSERT_EQ(invoke(Call::kSettings, host().c_str(), first), VQX_OK);
  first.releaseHandedOver();
  Records second;
  ASSERT_EQ(invoke(Call::kVersioned, host().c_str(), second), VQX_OK);
  second.releaseHandedOver();
  const std::vector<RecordedRequest> seen = service().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/custom/base/clientSettings");
  EXPECT_EQ(seen[1].target, std::string(kSettingsPath) + "?v=12&email=false&agentless=1");
}

TEST_F(SettingsWireTest, ClientVersionSendsOnlyASessionId) {
  service().script(kVersionPath,
                   vqxtest::json(200, R"({"base_url":"B","api_path":"A","uri_path":"U",)"
                                      R"("zul_client_version":3,"zul_client_download_url":"D"})"));
  Records records;
  const RestErrorInfo errorBefore = records.error;
  ASSERT_EQ(invoke(Call::kVersion, host().c_str(), records), VQX_OK);
  const RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, kVersionPath);
  // Accept is libcurl's own default; none of the service's identity headers is sent.
  EXPECT_EQ(request.headerNames(),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "x-tolm-session-id"}));
  // The settings calls send "application/json" here; this call sets no Accept header of its own,
  // and the value comes from libcurl.
  EXPECT_EQ(request.header("Accept"), "*/*");
  EXPECT_EQ(request.header("User-Agent"), "QIX-CLIENT-AGENT/1.0");
  EXPECT_EQ(request.header("x-tolm-session-id").size(), 32u);
  EXPECT_STREQ(records.version.base_url, "B");
  EXPECT_STREQ(records.version.api_path, "A");
  EXPECT_STREQ(records.version.uri_path, "U");
  EXPECT_STREQ(records.version.zul_client_version, "3");
  EXPECT_STREQ(records.version.zul_client_download_url, "D");
  EXPECT_EQ(std::memcmp(&records.error, &errorBefore, sizeof errorBefore), 0);
}

TEST_F(SettingsWireTest, HostGivenAsWholeUrlIsUsedUnchanged) {
  const std::string httpPort = std::to_string(service().port("http"));
  const std::string httpsPort = std::to_string(service().port("https"));
  struct Case {
    std::string host;
    const char* listener;
  } cases[] = {
      {"localhost:" + httpsPort, "https"},         {"https://localhost:" + httpsPort, "https"},
      {"HTTPS://localhost:" + httpsPort, "https"}, {"http://localhost:" + httpPort, "http"},
      {"Http://127.0.0.1:" + httpPort, "http"},
  };
  for (const Case& c : cases) {
    for (Call call : {Call::kSettings, Call::kVersion}) {
      SCOPED_TRACE(std::string(callName(call)) + " " + c.host);
      service().reset();
      service().script(pathOf(call), vqxtest::json(200, "{}"));
      Records records;
      ASSERT_EQ(invoke(call, c.host.c_str(), records), VQX_OK);
      const RecordedRequest request = onlyRequest();
      EXPECT_EQ(request.listener, c.listener);
      EXPECT_EQ(request.target, pathOf(call));
      records.releaseHandedOver();
    }
  }
}

// Any status but 200, other 2xx ones included, is a failure that leaves the output record as
// the caller had it and reports the answer in the error record.
TEST_F(SettingsWireTest, StatusOtherThan200FillsOnlyTheErrorRecord) {
  // apiCode is what the error record must hold after the body has been looked at for an error
  // object. A body without a code gives -1 and an empty message, whether it is JSON (201) or HTML
  // (500).
  struct Case {
    int status;
    std::string body;
    int apiCode;
    std::string apiMessage;
  } cases[] = {
      {201, R"({"publicKey":"PK"})", -1, ""},
      {204, "", -1, ""},
      {404, R"({"code":1404,"status":404,"message":"no settings"})", 1404, "no settings"},
      {500, "<html>oops</html>", -1, ""},
  };
  for (const Case& c : cases) {
    for (Call call : {Call::kSettings, Call::kVersioned, Call::kVersion}) {
      SCOPED_TRACE(std::string(callName(call)) + " " + std::to_string(c.status));
      service().reset();
      service().script(pathOf(call), vqxtest::json(c.status, c.body));
      Records records;
      const Records before = records;
      ASSERT_EQ(invoke(call, host().c_str(), records), VQX_E_HTTP);
      const RecordedRequest request = onlyRequest();
      // The record keeps the HTTP status and, in its message, the raw body. Both are there even if
      // the body could not be understood as an error object.
      EXPECT_EQ(records.error.status, c.status);
      EXPECT_EQ(std::string(records.error.message), c.status == 204 ? "" : c.body);
      // The request id in the error record is the session id this very request sent, so a failure
      // the caller reports can be matched with the request on the service's side.
      EXPECT_EQ(std::string(records.error.requestId), request.header("x-tolm-session-id"));
      // For the 204 answer, which has no body, the content of apiError is left open.
      if (!c.body.empty()) {
        EXPECT_EQ(records.error.apiError.code, c.apiCode);
        EXPECT_EQ(std::string(records.error.apiError.message), c.apiMessage);
      }
      // sameBytes looks at the output and the error record together. Putting the old error back
      // into a copy cancels the expected change, so what is compared is the output record alone.
      Records outputOnly = records;
      outputOnly.error = before.error;
      EXPECT_TRUE(sameBytes(outputOnly, before, call)) << "the output record was written";
    }
  }
}

TEST_F(SettingsWireTest, NoHttpAnswerReportsTheTransferFailure) {
  // A certificate from a CA the library does not trust: the TLS handshake fails.
  const std::string host = "localhost:" + std::to_string(service().port("https_other_ca"));
  for (Call call : {Call::kSettings, Call::kVersioned, Call::kVersion}) {
    SCOPED_TRACE(callName(call));
    service().reset();
    Records records;
    const Records before = records;
    ASSERT_EQ(invoke(call, host.c_str(), records), VQX_E_TRANSFER);
    // Without an HTTP answer the status field carries libcurl's result code, not an HTTP status.
    // The return value tells the two apart: VQX_E_TRANSFER here, VQX_E_HTTP for an answer other
    // than 200.
    EXPECT_EQ(records.error.status, 60) << "CURLE_PEER_FAILED_VERIFICATION";
    EXPECT_STRNE(records.error.message, before.error.message);
    EXPECT_STREQ(records.error.requestId, before.error.requestId)
        << "no request id without an HTTP answer";
    Records outputOnly = records;
    outputOnly.error = before.error;
    EXPECT_TRUE(sameBytes(outputOnly, before, call));
  }
}

TEST_F(SettingsWireTest, InvalidArgumentsSendAndWriteNothing) {
  // Kept in a named string because the table stores h.c_str(); the result of host() is a
  // temporary, and a pointer into it would be dangling after the statement.
  const std::string h = host();
  struct Case {
    const char* label;
    const char* host;
    Identity identity;
    // Marks rows whose fault lies in the identity. They are skipped for getClientVersion, which
    // has no such arguments and would simply succeed. The line-break rows matter because the
    // values go into HTTP headers, where "\r\nX-Injected: 1" would start a header line of its own;
    // a lone line feed is refused too.
    bool identityCase;  // getClientVersion takes no identity
    bool nullOutput;
    bool nullError;
  } cases[] = {
      {"null host", nullptr, {}, false, false, false},
      {"empty host", "", {}, false, false, false},
      {"null customer", h.c_str(), {nullptr, "dom-1", "auth"}, true, false, false},
      {"empty customer", h.c_str(), {"", "dom-1", "auth"}, true, false, false},
      {"null domain", h.c_str(), {"cust-1", nullptr, "auth"}, true, false, false},
      {"empty domain", h.c_str(), {"cust-1", "", "auth"}, true, false, false},
      {"null authorization", h.c_str(), {"cust-1", "dom-1", nullptr}, true, false, false},
      {"empty authorization", h.c_str(), {"cust-1", "dom-1", ""}, true, false, false},
      {"line break in customer",
       h.c_str(),
       {"cust\r\nX-Injected: 1", "dom-1", "a"},
       true,
       false,
       false},
      {"line feed in domain", h.c_str(), {"cust-1", "dom\nX-Injected: 1", "a"}, true, false, false},
      {"line break in authorization",
       h.c_str(),
       {"cust-1", "dom-1", "Bearer a\r\nX: 1"},
       true,
       false,
       false},
      {"null output record", h.c_str(), {}, false, true, false},
      {"null error record", h.c_str(), {}, false, false, true},
  };
  // Good answers are scripted although no request is expected. If an argument slipped through, the
  // call would succeed and the status check would show it plainly, rather than fail for want of an
  // answer.
  service().script(kSettingsPath, vqxtest::json(200, "{}"));
  service().script(kVersionPath, vqxtest::json(200, "{}"));
  for (const Case& c : cases) {
    for (Call call : {Call::kSettings, Call::kVersioned, Call::kVersion}) {
      if (call == Call::kVersion && c.identityCase) continue;
      SCOPED_TRACE(std::string(callName(call)) + ": " + c.label);
      Records records;
      const Records before = records;
      int status = 0;
      // Passes null in place of one record while the real one stays around untouched, so the byte
      // comparison below works the same way for all rows. The null error record is refused even
      // though a successful call would have nothing to write there.
      ClientSettings* settings = c.nullOutput ? nullptr : &records.settings;
      ClientVersion* version = c.nullOutput ? nullptr : &records.version;
      RestErrorInfo* error = c.nullError ? nullptr : &records.error;
      switch (call) {
        case Call::kSettings:
          status = getClientSettings(c.host, c.identity.customerId, c.identity.domainId,
                                     c.identity.authorization, settings, error);
          break;
        case Call::kVersioned:
          status =
              getClientSettingsWithVersion(c.host, c.identity.customerId, c.identity.domainId,
                                           c.identity.authorization, 1, 1, 1, 1, settings, error);
          break;
        case Call::kVersion:
          status = getClientVersion(c.host, version, error);
          break;
      }
      EXPECT_EQ(status, VQX_E_INVALID_ARG);
      EXPECT_TRUE(sameBytes(records, before, call));
      // The service is not reset inside the loops, so the list has to stay empty across the whole
      // table and a request sent by an earlier row would keep showing.
      EXPECT_TRUE(service().requests().empty()) << "a request was sent";
    }
  }
}

// 200 answers of every shape, through the wire: what each call returns and leaves behind.
TEST_F(SettingsWireTest, AnswersOfEveryShape) {
  // kEmptyRecord is success with the defaults of an answer without members, kZeroRecord a cleared
  // settings record, and kUnchangedRecord the caller's own bytes. A bad answer gives the second
  // for the settings calls and the third for the version call, hence two columns in the table.
  enum class Expect { kEmptyRecord, kZeroRecord, kUnchangedRecord };
  struct Case {
    std::string body;
    int status;
    Expect settingsRecord;  // for the two settings calls
    Expect versionRecord;
  } cases[] = {
      {"{}", VQX_OK, Expect::kEmptyRecord, Expect::kEmptyRecord},
      {"", VQX_OK, Expect::kEmptyRecord, Expect::kEmptyRecord},
      {"<html><head><title>Login</title></head></html>", VQX_OK, Expect::kEmptyRecord,
       Expect::kEmptyRecord},
      {"[]", VQX_E_BAD_ANSWER, Expect::kZeroRecord, Expect::kUnchangedRecord},
      {R"("settings")", VQX_E_BAD_ANSWER, Expect::kZeroRecord, Expect::kUnchangedRecord},
      {R"({"publicKey":{"n":1},"base_url":{"n":1}})", VQX_E_BAD_ANSWER, Expect::kZeroRecord,
       Expect::kUnchangedRecord},
      // Comments stay readable, but a document cut behind them is still cut.
      {"/* settings */ // v2\n{}", VQX_OK, Expect::kEmptyRecord, Expect::kEmptyRecord},
      {R"(/**/{"apiBaseUrl":"https://cut.test","base_url":"https://cut.test")", VQX_E_BAD_ANSWER,
       Expect::kZeroRecord, Expect::kUnchangedRecord},
      {"// x\n{\"apiBaseUrl\":\"https://cut.test\",\"base_url\":\"https://cut.test\",",
       VQX_E_BAD_ANSWER, Expect::kZeroRecord, Expect::kUnchangedRecord},
      {R"({"apiBaseUrl":"a","base_url":"a","apiBaseUrl":"b","base_url":"b"})", VQX_E_BAD_ANSWER,
       Expect::kZeroRecord, Expect::kUnchangedRecord},
  };
  for (const Case& c : cases) {
    for (Call call : {Call::kSettings, Call::kVersioned, Call::kVersion}) {
      SCOPED_TRACE(std::string(callName(call)) + " " + c.body);
      service().reset();
      service().script(pathOf(call), vqxtest::json(200, c.body));
      Records records;
      const Records before = records;
      ASSERT_EQ(invoke(call, host().c_str(), records), c.status);
      // Holds for the refused answers too: the error record describes HTTP and transfer failures,
      // and a 200 with an unusable body is neither. The return value is then the caller's only
      // sign.
      EXPECT_EQ(std::memcmp(&records.error, &before.error, sizeof before.error), 0)
          << "the error record was written";
      const Expect expect = call == Call::kVersion ? c.versionRecord : c.settingsRecord;
      if (call == Call::kVersion) {
        ClientVersion empty;
        std::memset(&empty, 0, sizeof empty);
        if (expect == Expect::kUnchangedRecord) {
          EXPECT_EQ(std::memcmp(&records.version, &before.version, sizeof empty), 0);
        } else {
          for (const char* field :
               {records.version.base_url, records.version.api_path, records.version.uri_path,
                records.version.zul_client_download_url, records.version.zul_client_version}) {
            EXPECT_STREQ(field, "");
          }
        }
        continue;
      }
      if (expect == Expect::kZeroRecord) {
        EXPECT_TRUE(allZero(records.settings));
        continue;
      }
      EXPECT_EQ(text(records.settings.htmlHeader), "");
      // The unversioned call does not know this member and leaves null, while the versioned one
      // hands over an empty heap text. The same body thus gives the caller a different number of
      // blocks to release.
      EXPECT_EQ(text(records.settings.emailTemplate), call == Call::kVersioned ? "" : "<null>");
      EXPECT_EQ(records.settings.featureFlags, nullptr);
      EXPECT_EQ(records.settings.fileFormat, 1);
      EXPECT_STREQ(records.settings.publicKey, "");
      EXPECT_STREQ(records.settings.customerId, "");
      EXPECT_STREQ(records.settings.docviewBaseUrl, "");
      records.releaseHandedOver();
    }
  }
}

TEST_F(SettingsWireTest, NumbersAndBooleansArriveAsText) {
  // Holds the member names of both answers, so one body serves all three calls and the names a
  // call does not know are ignored. htmlHeader, emailTemplate and fileFormat are missing on
  // purpose: they accept strings only, and a number there would make the answer a bad one.
  const char body[] = R"({"publicKey":12345,"publicKeyId":true,"apiBaseUrl":null,"authUrl":false,)"
                      R"("customerId":-4,"domainId":1.5,"docviewBaseUrl":0,)"
                      R"("base_url":12345,"api_path":true,"uri_path":null,"zul_client_version":3,)"
                      R"("zul_client_download_url":false})";
  for (Call call : {Call::kSettings, Call::kVersioned, Call::kVersion}) {
    SCOPED_TRACE(callName(call));
    service().reset();
    service().script(pathOf(call), vqxtest::json(200, body));
    Records records;
    ASSERT_EQ(invoke(call, host().c_str(), records), VQX_OK);
    if (call == Call::kVersion) {
      EXPECT_STREQ(records.version.base_url, "12345");
      EXPECT_STREQ(records.version.api_path, "true");
      EXPECT_STREQ(records.version.uri_path, "");
      EXPECT_STREQ(records.version.zul_client_version, "3");
      EXPECT_STREQ(records.version.zul_client_download_url, "false");
      continue;
    }
    EXPECT_STREQ(records.settings.publicKey, "12345");
    EXPECT_STREQ(records.settings.publicKeyId, "true");
    EXPECT_STREQ(records.settings.apiBaseUrl, "");
    EXPECT_STREQ(records.settings.authUrl, "false");
    // The members are present and convertible, but the unversioned call does not read them, so its
    // fields stay empty.
    EXPECT_STREQ(records.settings.customerId, call == Call::kVersioned ? "-4" : "");
    EXPECT_STREQ(records.settings.domainId, call == Call::kVersioned ? "1.5" : "");
    EXPECT_STREQ(records.settings.docviewBaseUrl, call == Call::kVersioned ? "0" : "");
    records.releaseHandedOver();
  }
}

// The width limits at their edges, as the caller sees them.
TEST_F(SettingsWireTest, WidthLimitsAtTheirEdges) {
  struct Case {
    Call call;
    const char* member;
    std::size_t length;
    int status;
    // Shows three ways to treat a text that is too long: leading and version texts keep what fits
    // and report it (1023 gives 1022), identifiers keep 127 without a report, and the viewer URL
    // clears the record, which leaves 0 characters.
    std::size_t stored;  // characters left in the field; for a cleared record 0
  } cases[] = {
      {Call::kSettings, "publicKey", 1022, VQX_OK, 1022},
      {Call::kSettings, "publicKey", 1023, VQX_E_TOO_LONG, 1022},
      {Call::kSettings, "publicKeyId", 126, VQX_OK, 126},
      {Call::kSettings, "publicKeyId", 127, VQX_E_TOO_LONG, 126},
      {Call::kVersioned, "authUrl", 1023, VQX_E_TOO_LONG, 1022},
      {Call::kVersioned, "customerId", 127, VQX_OK, 127},
      {Call::kVersioned, "customerId", 128, VQX_OK, 127},
      {Call::kVersioned, "domainId", 128, VQX_OK, 127},
      {Call::kVersioned, "docviewBaseUrl", 1022, VQX_OK, 1022},
      {Call::kVersioned, "docviewBaseUrl", 1023, VQX_E_TOO_LONG, 0},
      {Call::kVersion, "uri_path", 1022, VQX_OK, 1022},
      {Call::kVersion, "uri_path", 1023, VQX_E_TOO_LONG, 1022},
      {Call::kVersion, "zul_client_download_url", 1023, VQX_E_TOO_LONG, 1022},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(callName(c.call)) + " " + c.member + " of " +
                 std::to_string(c.length));
    service().reset();
    const std::string body = std::string("{\"") + c.member + "\":\"" + std::string(c.length, 'w') +
                             R"(","htmlHeader":"H"})";
    service().script(pathOf(c.call), vqxtest::json(200, body));
    Records records;
    ASSERT_EQ(invoke(c.call, host().c_str(), records), c.status);
    // Lists the fields of both records under their JSON names, so the table can pick one by member
    // name. The map holds pointers, and just the one that is looked up is read.
    const std::map<std::string, const char*> fields = {
        {"publicKey", records.settings.publicKey},
        {"publicKeyId", records.settings.publicKeyId},
        {"authUrl", records.settings.authUrl},
        {"customerId", records.settings.customerId},
        {"domainId", records.settings.domainId},
        {"docviewBaseUrl", records.settings.docviewBaseUrl},
        {"uri_path", records.version.uri_path},
        {"zul_client_download_url", records.version.zul_client_download_url},
    };
    EXPECT_EQ(std::string(fields.at(c.member)), std::string(c.stored, 'w'));
    if (c.call != Call::kVersion) {
      // A cut text ends the reading before htmlHeader; a success hands it over.
      EXPECT_EQ(text(records.settings.htmlHeader), c.status == VQX_OK ? "H" : "<null>");
    }
    records.releaseHandedOver();
  }
}

TEST_F(SettingsWireTest, FeatureFlagsAndFileFormatAsTheCallerSeesThem) {
  // The same rules as in the reader tests, seen through the export: the joined text has to survive
  // the hand-over to the caller, and a null flag list has to arrive as null and not as an empty
  // text.
  struct Case {
    const char* body;
    const char* flags;
    int fileFormat;
  } cases[] = {
      {R"({"featureFlags":["a","b","c"],"fileFormat":"2"})", "a,b,c", 2},
      {R"({"featureFlags":["x"],"fileFormat":"20"})", "x", 1},
      {R"({"featureFlags":[],"fileFormat":""})", nullptr, 1},
      {R"({"featureFlags":"a,b"})", nullptr, 1},
      {R"({"featureFlags":["","a"],"fileFormat":"1"})", ",a", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    service().reset();
    service().script(kSettingsPath, vqxtest::json(200, c.body));
    Records records;
    ASSERT_EQ(invoke(Call::kVersioned, host().c_str(), records), VQX_OK);
    EXPECT_EQ(text(records.settings.featureFlags), text(c.flags));
    EXPECT_EQ(records.settings.fileFormat, c.fileFormat);
    records.releaseHandedOver();
  }
}

TEST_F(SettingsWireTest, EarlierResultIsOverwrittenNotReleased) {
  service().script(kSettingsPath, vqxtest::json(200, kFullVersionedAnswer));
  Records records;
  ASSERT_EQ(invoke(Call::kVersioned, host().c_str(), records), VQX_OK);
  // The next call overwrites these fields, so the pointers have to be saved first; otherwise
  // nothing would be left to release the blocks with.
  char* const firstHtml = records.settings.htmlHeader;
  char* const firstTemplate = records.settings.emailTemplate;
  char* const firstFlags = records.settings.featureFlags;
  // The caller keeps the first result's texts and passes the same record again.
  ASSERT_EQ(invoke(Call::kSettings, host().c_str(), records), VQX_OK);
  EXPECT_NE(records.settings.htmlHeader, nullptr);
  // The unversioned call does not fill these two, yet it must not leave the first result's
  // pointers in them. If it did, the caller could release the same block twice, once through the
  // saved pointer and once through the record.
  EXPECT_EQ(records.settings.emailTemplate, nullptr);
  EXPECT_EQ(records.settings.featureFlags, nullptr);
  // Still the caller's and still readable: the library did not release them.
  EXPECT_STREQ(firstHtml, "<i>h</i>");
  EXPECT_STREQ(firstTemplate, "Dear {name}");
  EXPECT_STREQ(firstFlags, "alpha,beta");
  // The first result is released through the saved pointers, the second through the record. The
  // two sets do not overlap, because the second call replaced or nulled the three fields.
  freeRestCallData(firstHtml);
  freeRestCallData(firstTemplate);
  freeRestCallData(firstFlags);
  records.releaseHandedOver();
}

}  // namespace
