// The direct writer of the document calls' request bodies against JsonCpp's own writer: the
// bodies the service receives must stay byte for byte what the Json::Value tree and the
// stream writer (emitUTF8, no indentation, a line feed added) gave. Records are generated
// from a fixed seed, with control characters, quotation marks, backslashes, bytes of 0x80 and
// above and invalid UTF-8 in every text.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "base/json_writer.h"
#include "documents/document_json.h"
#include "documents/user_capabilities.h"
#include "json_strings.h"

namespace {

// Gives the reference text for the tests below: the tree goes through a stream writer set up to
// print one compact line, and the line feed that FastWriter also ends with is added by hand.
std::string jsonCppText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["emitUTF8"] = true;
  builder["indentation"] = "";
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream text;
  writer->write(value, &text);
  text << '\n';
  return text.str();
}

// Reads a fixed-width field whose text may fill the whole array with no terminator. The search
// stops at Width: in a field of 4 bytes, "ab" gives length 2, and "abcd" without a NUL gives 4.
template <std::size_t Width>
Json::Value fieldValue(const char (&field)[Width]) {
  const void* end = std::memchr(field, '\0', Width);
  const std::size_t length =
      end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - field) : Width;
  return Json::Value(field, field + length);
}

// The result is an array only if at least one text is appended. A null list, a count of zero or
// less, or nothing but null entries leaves the value null, which is written as null and not as [].
// With count 3, {"a", nullptr, "b"} gives ["a","b"].
Json::Value referenceTextList(const char* const* texts, int32_t count) {
  Json::Value list;
  if (texts == nullptr) return list;
  for (int32_t index = 0; index < count; ++index) {
    if (texts[index] != nullptr) list.append(Json::Value(texts[index]));
  }
  return list;
}

// The document JSON as a tree, member by member from the record's rules.
std::string referenceDocumentJson(const DocumentInfo& d) {
  // A JsonCpp object keeps its members sorted by name, so the order of the assignments here does
  // not matter: "date" is written before "deviceInfo", and that before "docHeader".
  Json::Value root(Json::objectValue);
  root["docHeader"] = fieldValue(d.docHeader);
  root["filename"] = fieldValue(d.filename);
  root["location"] = fieldValue(d.location);
  Json::Value device(Json::objectValue);
  device["uuid"] = fieldValue(d.uuid);
  device["name"] = fieldValue(d.name);
  // The flag is written as the string "true" or "false", not as a JSON boolean, and any nonzero
  // value counts as true.
  device["managed"] = d.managed != 0 ? "true" : "false";
  device["clientVersion"] = fieldValue(d.clientVersion);
  device["os"] = fieldValue(d.os);
  device["osVersion"] = fieldValue(d.osVersion);
  device["type"] = fieldValue(d.type);
  device["make"] = fieldValue(d.make);
  root["deviceInfo"] = device;
  // The width travels beside the pointer because an array that has become a const char* no longer
  // carries its size, and strnlen below needs that bound.
  const struct {
    const char* name;
    const char* field;
    std::size_t width;
  } optional[] = {{"clientPublicKey", d.clientPublicKey, sizeof d.clientPublicKey},
                  {"ownerEmailAddress", d.ownerEmailAddress, sizeof d.ownerEmailAddress},
                  {"refId", d.refId, sizeof d.refId},
                  {"subject", d.subject, sizeof d.subject},
                  {"documentType", d.documentType, sizeof d.documentType},
                  {"date", d.date, sizeof d.date}};
  for (const auto& member : optional) {
    // An empty optional field leaves its member out altogether, while the fields assigned above
    // are written even when empty.
    if (member.field[0] == '\0') continue;
    root[member.name] =
        Json::Value(member.field, member.field + strnlen(member.field, member.width));
  }
  // The test is for nonzero, not for positive: a count of 0 omits the member, but -2 writes
  // "recipients":null.
  if (d.recipientCount != 0) root["recipients"] = referenceTextList(d.recipients, d.recipientCount);
  return jsonCppText(root);
}

// Bytes that any text may hold: plain letters, the characters JSON escapes, the other control
// characters, DEL, UTF-8 sequences and byte runs that are not UTF-8.
class TextSource {
 public:
  explicit TextSource(uint32_t seed) : random_(seed) {}

  // The distribution includes both bounds, so this gives 0 to below - 1, and below must be at
  // least 1.
  int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }

  // The length is drawn first, from 0 to maxLength inclusive, then filled with about one listed
  // piece to three random bytes. No NUL can occur, so c_str() later carries the whole text.
  std::string text(std::size_t maxLength) {
    static const char* const kPieces[] = {"a",
                                          "Z",
                                          "0",
                                          " ",
                                          "/",
                                          "\"",
                                          "\\",
                                          "\b",
                                          "\f",
                                          "\n",
                                          "\r",
                                          "\t",
                                          "\x01",
                                          "\x1f",
                                          "\x7f",
                                          "\xc3\xa9",
                                          "\xe2\x82\xac",
                                          "\xf0\x9f\x98\x80",
                                          "\xe9",
                                          "\xff",
                                          "\xc0\xaf",
                                          "\xed\xa0\x80",
                                          "\xf0\x9f",
                                          "\x80",
                                          "\\u0041",
                                          "</",
                                          "{}[]:,"};
    std::string out;
    const std::size_t length = static_cast<std::size_t>(pick(static_cast<int>(maxLength) + 1));
    while (out.size() < length) {
      if (pick(4) == 0) {
        out += kPieces[pick(static_cast<int>(sizeof kPieces / sizeof kPieces[0]))];
      } else {
        out += static_cast<char>(1 + pick(255));  // any byte but NUL
      }
    }
    out.resize(length);
    return out;
  }

  // Empty, short, near the width, or the whole width without a terminator.
  template <std::size_t Width>
  void fill(char (&field)[Width], bool mayBeEmpty) {
    std::memset(field, 0, Width);
    // Of 20 equally likely shapes, 0 to 5 leave an optional field empty, 18 allows up to Width - 1
    // bytes, 19 fills the width, and the others give up to 40 bytes.
    const int shape = pick(20);
    if (mayBeEmpty && shape < 6) return;
    std::string content;
    if (shape == 19) {
      content = text(Width);
      // The drawn text may be shorter than the field, so it is padded to exactly Width bytes and
      // no terminator remains.
      content.resize(Width, 'w');
      std::memcpy(field, content.data(), Width);
      return;
    }
    // The limit of 40 ignores Width, so a field passed here must be wider than 40 bytes to hold
    // the text and keep a NUL from the memset.
    content = text(shape == 18 ? Width - 1 : 40);
    if (content.empty()) content = "x";
    std::memcpy(field, content.data(), content.size());
  }

 private:
  // Every draw advances this one engine, so adding, removing or reordering calls changes all the
  // data generated after that point.
  std::mt19937 random_;
};

TEST(RequestWriter, ReferenceMatchesFastWriterOnAsciiAndKeepsOtherBytes) {
  // The request bodies have always been FastWriter's text; the reference these tests compare
  // with must give the same bytes wherever FastWriter does not rewrite bytes of 0x80 and above.
  const char* const documents[] = {
      R"({})",
      R"([])",
      R"({"b":[],"a":{},"c":null})",
      R"({"osVersion":"2","os":"1","Z":"upper","a":"lower","docHeader":1,"documentType":2})",
      R"({"list":["x",null,true,false,"y"],"nested":{"inner":{"deep":["z"]}}})",
      R"({"text":"quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f ctl \u0001"})",
      R"({"ints":[0,-1,2147483647,-2147483648],"flag":true})",
      R"(null)",
  };
  for (const char* text : documents) {
    Json::Value value;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(text, value)) << text;
    EXPECT_EQ(jsonCppText(value), vqxtest::plainString(Json::FastWriter().write(value))) << text;
  }
  // Text beyond ASCII is checked against literal bytes, since FastWriter cannot serve as the
  // yardstick there.
  Json::Value utf8(Json::objectValue);
  utf8["s"] = "\xc3\xa9\xe2\x82\xac";
  EXPECT_EQ(jsonCppText(utf8), "{\"s\":\"\xc3\xa9\xe2\x82\xac\"}\n");
}

// Each value from 0 to 255 stands between two letters, and the length is passed explicitly, so the
// NUL byte is tested inside a string instead of ending it.
TEST(RequestWriter, EveryByteOfAStringAsJsonCppWritesIt) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string text = std::string("a") + static_cast<char>(byte) + "b";
    vqx::SecretString written;
    vqx::appendJsonString(written, text.data(), text.size());
    EXPECT_EQ(std::string(written) + "\n",
              jsonCppText(Json::Value(text.data(), text.data() + text.size())))
        << "byte " << byte;
  }
}

TEST(RequestWriter, DocumentJsonOfGeneratedRecordsIsJsonCppsText) {
  TextSource source(20261222);
  std::vector<std::string> recipientTexts;
  std::vector<const char*> recipients;
  for (int record = 0; record < 3000; ++record) {
    DocumentInfo d;
    std::memset(&d, 0, sizeof d);
    source.fill(d.docHeader, false);
    source.fill(d.filename, false);
    source.fill(d.location, false);
    source.fill(d.uuid, false);
    source.fill(d.name, false);
    source.fill(d.clientVersion, false);
    source.fill(d.os, false);
    source.fill(d.osVersion, false);
    source.fill(d.type, false);
    source.fill(d.make, false);
    source.fill(d.clientPublicKey, true);
    source.fill(d.ownerEmailAddress, true);
    source.fill(d.refId, true);
    source.fill(d.subject, true);
    source.fill(d.documentType, true);
    source.fill(d.date, true);
    // 2 and 0x80 have their lowest bit clear, so a writer that tested only that bit, or compared
    // with 1, would fail here.
    const VqxFlag managedValues[] = {0, 1, 2, 0x7F, static_cast<VqxFlag>(0x80)};
    d.managed = managedValues[source.pick(5)];

    d.recipientCount = source.pick(9) - 2;  // -2 .. 6
    recipientTexts.clear();
    recipients.clear();
    // All six texts are stored before the next loop takes any c_str(): a later push_back could
    // move the strings and leave earlier pointers dangling. Six also matches the highest count
    // drawn above.
    for (int32_t i = 0; i < 6; ++i) recipientTexts.push_back(source.text(30));
    for (int32_t i = 0; i < 6; ++i) {
      recipients.push_back(source.pick(4) == 0 ? nullptr : recipientTexts[i].c_str());
    }
    // The count stays as drawn when the list is null, so a nonzero count with no list is covered
    // too and must give null.
    d.recipients = source.pick(8) == 0 ? nullptr : recipients.data();

    const std::string expected = referenceDocumentJson(d);
    const std::string written(vqx::documents::buildDocumentJson(d));
    // Stops at the first mismatch; with the fixed seed, the record number is enough to find the
    // same record in another run of the same build.
    ASSERT_EQ(written, expected) << "record " << record;
  }
}

TEST(RequestWriter, CapabilityRequestOfGeneratedListsIsJsonCppsText) {
  TextSource source(77);
  std::vector<std::string> texts;
  std::vector<const char*> ids;
  for (int request = 0; request < 2000; ++request) {
    texts.clear();
    ids.clear();
    for (int i = 0; i < 5; ++i) texts.push_back(source.text(50));
    for (int i = 0; i < 5; ++i) ids.push_back(source.pick(3) == 0 ? nullptr : texts[i].c_str());
    // The highest count equals the five ids prepared above, so the list is not read past its end.
    const int32_t count = source.pick(8) - 2;  // -2 .. 5
    const char* const* list = source.pick(6) == 0 ? nullptr : ids.data();
    const VqxFlag isManaged = static_cast<VqxFlag>(source.pick(3) == 0 ? 0 : source.pick(256));

    Json::Value root(Json::objectValue);
    // Here the flag is a real JSON boolean, unlike the string used for "managed" in the document
    // JSON.
    root["isManaged"] = isManaged != 0;
    if (count != 0) root["documentUUIDs"] = referenceTextList(list, count);
    ASSERT_EQ(vqx::documents::buildCapabilityRequest(isManaged, list, count), jsonCppText(root))
        << "request " << request;
  }
}

}  // namespace
