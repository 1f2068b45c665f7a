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
#include "settings/settings_readers.h"
#include "settings/settings_request.h"

namespace {

using vqx::settings::HeapBlocks;
using vqx::settings::readClientSettings;
using vqx::settings::readClientVersion;
using vqx::settings::readVersionedClientSettings;

// Hands out real malloc blocks and keeps account of them: which are still live, how large
// each is, and any release of a pointer it never handed out. `refuseAt` refuses the n-th
// allocation (1-based); 0 refuses none.
class CountingBlocks : public HeapBlocks {
 public:
  explicit CountingBlocks(int refuseAt = 0) : refuseAt_(refuseAt) {}
  ~CountingBlocks() override {
    for (const auto& [block, size] : live_) HeapBlocks::release(block);
  }
  char* allocate(std::size_t bytes) noexcept override {
    ++calls_;
    if (calls_ == refuseAt_) return nullptr;
    char* block = HeapBlocks::allocate(bytes);
    if (block != nullptr) live_[block] = bytes;
    return block;
  }
  void release(char* block) noexcept override {
    if (live_.erase(block) == 0) {
      foreign_.push_back(block);
      return;
    }
    HeapBlocks::release(block);
  }
  int calls() const { return calls_; }
  const std::map<char*, std::size_t>& live() const { return live_; }
  const std::vector<char*>& foreign() const { return foreign_; }

 private:
  int refuseAt_;
  int calls_ = 0;
  std::map<char*, std::size_t> live_;
  std::vector<char*> foreign_;
};

// Stand-ins for heap texts of an earlier result: the readers must overwrite them, never
// release them.
char earlierHtml[] = "earlier html";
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

bool allZero(const ClientSettings& settings) {
  ClientSettings zero;
  std::memset(&zero, 0, sizeof zero);
  return std::memcmp(&settings, &zero, sizeof zero) == 0;
}

// After a reader returned, exactly the record's non-null heap texts may be live, each in a
// block of its text's length plus the terminator; nothing foreign may have been released.
void expectBlocksHandedOver(const CountingBlocks& blocks, const ClientSettings& settings) {
  std::set<char*> expected;
  for (char* text : {settings.htmlHeader, settings.emailTemplate, settings.featureFlags}) {
    if (text == nullptr) continue;
    EXPECT_TRUE(text != earlierHtml && text != earlierTemplate && text != earlierFlags)
        << "a pointer of the earlier result was left in the record";
    expected.insert(text);
    auto found = blocks.live().find(text);
    ASSERT_NE(found, blocks.live().end()) << "a heap text that the reader did not allocate";
    EXPECT_EQ(found->second, std::strlen(text) + 1) << text;
  }
  std::set<char*> live;
  for (const auto& [block, size] : blocks.live()) live.insert(block);
  EXPECT_EQ(live, expected) << "a block is live that the record does not hand over";
  EXPECT_TRUE(blocks.foreign().empty()) << "released a pointer it did not allocate";
}

std::string text(const char* value) {
  return value != nullptr ? std::string(value) : "<null>";
}

std::string quoted(const std::string& value) {
  return "\"" + value + "\"";
}

// ---------------------------------------------------------------------------------------
// The reader of "clientSettings"
// ---------------------------------------------------------------------------------------

TEST(ClientSettingsReader, FullAnswerFillsItsFieldsOnly) {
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
  EXPECT_EQ(settings.fileFormat, 1) << "this call never reads fileFormat";
  EXPECT_EQ(settings.emailTemplate, nullptr);
  EXPECT_EQ(settings.featureFlags, nullptr);
  EXPECT_STREQ(settings.customerId, "");
  EXPECT_STREQ(settings.domainId, "");
  EXPECT_STREQ(settings.docviewBaseUrl, "");
  expectBlocksHandedOver(blocks, settings);
}

TEST(ClientSettingsReader, BodiesWithoutMembersReadAsAnEmptyObject) {
  const char* bodies[] = {"{}",   "",        "<html><body>502 Bad Gateway</body></html>",
                          "null", "  \r\n ", R"({"PublicKey":"case matters","publickey":"x"})"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    CountingBlocks blocks;
    ClientSettings settings = staleSettings();
    ASSERT_EQ(readClientSettings(body, &settings, blocks), VQX_OK);
    ClientSettings expected;
    std::memset(&expected, 0, sizeof expected);
    expected.fileFormat = 1;
    expected.htmlHeader = settings.htmlHeader;
    EXPECT_EQ(std::memcmp(&settings, &expected, sizeof expected), 0)
        << "every field but htmlHeader and fileFormat must be zero";
    ASSERT_NE(settings.htmlHeader, nullptr);
    EXPECT_STREQ(settings.htmlHeader, "");
    expectBlocksHandedOver(blocks, settings);
  }
}

TEST(ClientSettingsReader, BodyCutShortKeepsTheMembersBeforeTheCut) {
  CountingBlocks blocks;
  ClientSettings settings = staleSettings();
  ASSERT_EQ(readClientSettings(R"({"publicKey":"kept","publicKeyId":"k)", &settings, blocks),
            VQX_OK);
  EXPECT_STREQ(settings.publicKey, "kept");
  EXPECT_STREQ(settings.publicKeyId, "");
  expectBlocksHandedOver(blocks, settings);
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
      {R"("a\u0000b")", "a"},
  };
  for (const Case& c : cases) {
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
        EXPECT_STREQ(value, name == member ? c.expected : "") << name;
      }
      expectBlocksHandedOver(blocks, settings);
    }
  }
}

// The texts are read in order; the first one that does not fit ends the reading.
TEST(ClientSettingsReader, WidthLimitsOfTheFourTexts) {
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
    const std::size_t limit = std::string(c.member) == "publicKeyId" ? 126 : 1022;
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
    EXPECT_EQ(settings.fileFormat, 1);
    if (c.status == VQX_OK) {
      EXPECT_EQ(text(settings.htmlHeader), "H");
    } else {
      EXPECT_EQ(settings.htmlHeader, nullptr);
    }
    expectBlocksHandedOver(blocks, settings);
  }
}

TEST(ClientSettingsReader, HtmlHeaderOfAnyLengthIsReturnedWhole) {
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
  CountingBlocks blocks(1);
  ClientSettings settings = staleSettings();
  ASSERT_EQ(
      readClientSettings(R"({"publicKey":"PK","authUrl":"A","htmlHeader":"H"})", &settings, blocks),
      VQX_E_NULL_TEXT);
  EXPECT_EQ(blocks.calls(), 1);
  EXPECT_EQ(settings.htmlHeader, nullptr);
  EXPECT_STREQ(settings.publicKey, "PK");
  EXPECT_STREQ(settings.authUrl, "A");
  EXPECT_EQ(settings.fileFormat, 1);
  expectBlocksHandedOver(blocks, settings);
}

TEST(ClientSettingsReader, WrongShapeLeavesAZeroRecordAndNoBlock) {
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
    expected.fileFormat = 1;
    expected.htmlHeader = settings.htmlHeader;
    expected.emailTemplate = settings.emailTemplate;
    EXPECT_EQ(std::memcmp(&settings, &expected, sizeof expected), 0);
    ASSERT_NE(settings.htmlHeader, nullptr);
    ASSERT_NE(settings.emailTemplate, nullptr);
    EXPECT_STREQ(settings.htmlHeader, "");
    EXPECT_STREQ(settings.emailTemplate, "");
    EXPECT_EQ(settings.featureFlags, nullptr);
    expectBlocksHandedOver(blocks, settings);
  }
}

TEST(VersionedSettingsReader, FeatureFlags) {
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
    const std::string body =
        c.json != nullptr ? std::string(R"({"featureFlags":)") + c.json + "}" : "{}";
    CountingBlocks blocks;
    ClientSettings settings = staleSettings();
    ASSERT_EQ(readVersionedClientSettings(body, &settings, blocks), VQX_OK);
    EXPECT_EQ(text(settings.featureFlags), text(c.expected));
    expectBlocksHandedOver(blocks, settings);
  }
}

TEST(VersionedSettingsReader, FileFormat) {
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
      EXPECT_EQ(std::string(field), std::string(std::min<std::size_t>(length, 127), 'i'));
      EXPECT_STREQ(settings.docviewBaseUrl, "after") << "the reading goes on after a cut id";
      expectBlocksHandedOver(blocks, settings);
    }
  }
}

TEST(VersionedSettingsReader, ViewerUrlTooLongClearsEverything) {
  for (std::size_t length : {std::size_t{1022}, std::size_t{1023}, std::size_t{4000}}) {
    SCOPED_TRACE(length);
    std::string body = kFullVersionedAnswer;
    const std::string viewer = R"("https://view")";
    body.replace(body.find(viewer), viewer.size(), quoted(std::string(length, 'u')));
    CountingBlocks blocks;
    ClientSettings settings = staleSettings();
    const int status = readVersionedClientSettings(body, &settings, blocks);
    EXPECT_EQ(blocks.calls(), 3) << "htmlHeader, emailTemplate and featureFlags were allocated";
    if (length <= 1022) {
      ASSERT_EQ(status, VQX_OK);
      EXPECT_EQ(std::string(settings.docviewBaseUrl), std::string(length, 'u'));
      EXPECT_EQ(text(settings.featureFlags), "alpha,beta");
    } else {
      EXPECT_EQ(status, VQX_E_TOO_LONG);
      EXPECT_TRUE(allZero(settings));
    }
    expectBlocksHandedOver(blocks, settings);
  }
}

TEST(VersionedSettingsReader, LeadingTextTooLongKeepsWhatCameBefore) {
  std::string body = kFullVersionedAnswer;
  const std::string keyId = R"("PKID")";
  body.replace(body.find(keyId), keyId.size(), quoted(std::string(127, 'k')));
  CountingBlocks blocks;
  ClientSettings settings = staleSettings();
  ASSERT_EQ(readVersionedClientSettings(body, &settings, blocks), VQX_E_TOO_LONG);
  EXPECT_EQ(blocks.calls(), 0);
  ClientSettings expected;
  std::memset(&expected, 0, sizeof expected);
  std::strcpy(expected.publicKey, "PK");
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
    Json::Reader().parse(kFullVersionedAnswer, root);
    Json::Reader().parse(c.json, root[c.member]);
    const std::string body = Json::FastWriter().write(root);
    CountingBlocks blocks;
    ClientSettings settings = staleSettings();
    EXPECT_EQ(readVersionedClientSettings(body, &settings, blocks), VQX_E_BAD_ANSWER);
    EXPECT_TRUE(allZero(settings));
    EXPECT_TRUE(blocks.live().empty()) << "a block was left allocated";
    EXPECT_TRUE(blocks.foreign().empty());
  }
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
  std::string viewerTooLong = kFullVersionedAnswer;
  const std::string viewer = R"("https://view")";
  viewerTooLong.replace(viewerTooLong.find(viewer), viewer.size(), quoted(std::string(1023, 'u')));
  std::string badFlag = kFullVersionedAnswer;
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
    for (int refuse = 0; refuse <= 3; ++refuse) {
      SCOPED_TRACE("allocation " + std::to_string(refuse) + " refused, answer status " +
                   std::to_string(c.status));
      CountingBlocks blocks(refuse);
      ClientSettings settings = staleSettings();
      const int status = readVersionedClientSettings(c.body, &settings, blocks);
      expectBlocksHandedOver(blocks, settings);
      if (refuse == 1) {
        // No block for htmlHeader: the whole answer is given up.
        EXPECT_EQ(status, VQX_E_NULL_TEXT);
        EXPECT_TRUE(allZero(settings));
        continue;
      }
      EXPECT_EQ(status, c.status);
      if (status != VQX_OK) {
        EXPECT_TRUE(allZero(settings));
        continue;
      }
      EXPECT_EQ(text(settings.htmlHeader), "<i>h</i>");
      EXPECT_EQ(text(settings.emailTemplate), refuse == 2 ? "<null>" : "Dear {name}");
      EXPECT_EQ(text(settings.featureFlags), refuse == 3 ? "<null>" : "alpha,beta");
      EXPECT_STREQ(settings.docviewBaseUrl, "https://view");
    }
  }
}

// ---------------------------------------------------------------------------------------
// The reader of "clientDetails"
// ---------------------------------------------------------------------------------------

ClientVersion staleVersion() {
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
      EXPECT_STREQ(field, "");
    }
  }
}

// Reading order: base_url, api_path, uri_path, zul_client_version, zul_client_download_url.
TEST(ClientVersionReader, TextTooLongStopsTheReadingInItsOrder) {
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
      body.back() = '}';
      ClientVersion version = staleVersion();
      const ClientVersion before = version;
      const int status = readClientVersion(body, &version);
      EXPECT_EQ(status, length == 1022 ? VQX_OK : VQX_E_TOO_LONG);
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
          EXPECT_STREQ(now, was) << name << " must keep the caller's content";
        } else {
          EXPECT_EQ(std::string(now), "new " + name);
        }
      }
    }
  }
}

TEST(ClientVersionReader, WrongShapeLeavesTheRecordAsItWas) {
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

}  // namespace
