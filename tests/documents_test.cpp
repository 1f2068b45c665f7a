// Documents and capabilities: the document JSON and the capability request as text, the two
// answer readers, and the three calls against the test service (request as it arrived, the
// caller's records, the status of each path).
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VantQixRestClient.h"
#include "documents/document_json.h"
#include "documents/unlock_document.h"
#include "documents/user_capabilities.h"
#include "library_env.h"
#include "test_helpers.h"
#include "test_service.h"

namespace {

using vqxtest::RecordedRequest;
using vqxtest::setText;

// Starts and ends with a slash, so the name of a call can follow directly: "unlockDocument" gives
// "/r3_zul/v1/zul/core/unlockDocument". Tests that change the path, or that check the query, spell
// the target out in full instead.
constexpr char kApiPath[] = "/r3_zul/v1/zul/core/";

// The smallest document that documentIsComplete accepts: ten required texts set and all else zero.
// Tests start from it and change one thing, so a difference in the result has one cause. Its
// values are repeated in device() and documentText(), and a change here needs the same change
// there.
DocumentInfo minimalDocument() {
  DocumentInfo document;
  // Has to come before the texts. It makes the optional texts empty, the flags and the recipient
  // count 0 and the recipient pointer null, which are the states that leave the optional members
  // out of the JSON.
  std::memset(&document, 0, sizeof document);
  setText(document.docHeader, "HDR");
  setText(document.filename, "a.txt");
  setText(document.location, "/docs");
  setText(document.uuid, "dev-1");
  setText(document.name, "Desk");
  setText(document.clientVersion, "1.2.3");
  setText(document.os, "Linux");
  setText(document.osVersion, "6.1");
  setText(document.type, "laptop");
  setText(document.make, "Maker");
  return document;
}

// The members stand in the byte order of their names, which is how the writer puts them out. The
// argument goes between quotation marks, so managed is expected as the text "true" or "false",
// whereas isManaged in the capability request is a bare JSON boolean.
std::string device(const char* managed) {
  return std::string(R"("deviceInfo":{"clientVersion":"1.2.3","make":"Maker","managed":")") +
         managed +
         R"(","name":"Desk","os":"Linux","osVersion":"6.1","type":"laptop","uuid":"dev-1"})";
}

// The document JSON of minimalDocument() with members added at the three places where the byte
// order of the names puts them: before "deviceInfo", between "docHeader" and "filename", and
// after "location".
std::string documentText(const std::string& before, const std::string& middle,
                         const std::string& after, const char* managed = "false") {
  // The inserted pieces bring their own commas: the first must end with one, the other two must
  // begin with one. Passing R"(,"refId":"x")" as the last piece gives
  // ...,"location":"/docs","refId":"x"} and a line feed. The line feed is part of the text that
  // goes out as the request body.
  return "{" + before + device(managed) + R"(,"docHeader":"HDR")" + middle +
         R"(,"filename":"a.txt","location":"/docs")" + after + "}\n";
}

// Serves as the expected writer output and also as the expected body of the register and unlock
// requests, so both levels are held to the same bytes.
const std::string kMinimalDocumentText = documentText("", "", "");

// ---------------------------------------------------------------------------------------------
// The document JSON
// ---------------------------------------------------------------------------------------------

const char* const kThreeRecipients[] = {"ann@example.test", nullptr, "bob@example.test"};
// An array whose only entry is dropped. The writer then gives null for the member, not an empty
// list.
const char* const kOneNullRecipient[] = {nullptr};
// Passed with a count of 0 or below. If the writer looked at the array in spite of the count, this
// address would show up in the text.
const char* const kNeverRead[] = {"never-read@example.test"};

// One change to a fresh minimal document and the complete text expected for it. Because the whole
// text is compared, a member that should be absent or that stands in the wrong place fails the row
// too.
struct DocumentCase {
  const char* label;
  std::function<void(DocumentInfo&)> change;
  std::string expected;
};

// The rows fix when a member appears. Empty optional texts are left out, any non-zero managed byte
// becomes "true", and editAccess has no place in the document at all. Recipients have three forms:
// left out for count 0, a list of the non-null entries, or null when the count is not 0 but no
// entry is usable.
TEST(DocumentJson, TextForEachFieldRule) {
  const DocumentCase cases[] = {
      {"only the required fields", [](DocumentInfo&) {}, kMinimalDocumentText},
      {"managed byte 1", [](DocumentInfo& d) { d.managed = 1; }, documentText("", "", "", "true")},
      {"managed byte 0xFF", [](DocumentInfo& d) { d.managed = 0xFF; },
       documentText("", "", "", "true")},
      {"editAccess changes nothing", [](DocumentInfo& d) { d.editAccess = 1; },
       kMinimalDocumentText},
      {"every optional text",
       [](DocumentInfo& d) {
         // Set in another order than they are written. Sorted by bytes, clientPublicKey and date
         // come before deviceInfo, documentType falls between docHeader ('H' sorts before 'u') and
         // filename, and the other three follow location.
         setText(d.clientPublicKey, "PK");
         setText(d.ownerEmailAddress, "owner@example.test");
         setText(d.refId, "ref-9");
         setText(d.subject, "Quarterly");
         setText(d.documentType, "pdf");
         setText(d.date, "2026-12-22");
       },
       documentText(R"("clientPublicKey":"PK","date":"2026-12-22",)", R"(,"documentType":"pdf")",
                    R"(,"ownerEmailAddress":"owner@example.test","refId":"ref-9",)"
                    R"("subject":"Quarterly")")},
      {"an optional text after its terminator is not read",
       [](DocumentInfo& d) {
         // Every byte is filled first and only then is the terminator put at index 0. A writer
         // that took the field by its width, or skipped the first NUL, would give a refId full of
         // r's instead of leaving the member out.
         std::memset(d.refId, 'r', sizeof d.refId);
         d.refId[0] = '\0';
       },
       kMinimalDocumentText},
      {"three recipients, the middle one null",
       [](DocumentInfo& d) {
         // The count is that of the array with its null entry, so 3 entries give 2 addresses and
         // no gap or null in the list.
         d.recipientCount = 3;
         // The record's field is not const at the level of the entries, so the cast is needed to
         // pass a constant array. The arrays themselves are const objects, and writing to an entry
         // through this pointer would be undefined behaviour.
         d.recipients = const_cast<const char**>(kThreeRecipients);
       },
       documentText("", "", R"(,"recipients":["ann@example.test","bob@example.test"])")},
      {"one recipient entry, null",
       [](DocumentInfo& d) {
         // The array is present and its count is positive, so the document counts as complete, yet
         // no address is left once the null entry is dropped.
         d.recipientCount = 1;
         d.recipients = const_cast<const char**>(kOneNullRecipient);
       },
       documentText("", "", R"(,"recipients":null)")},
      {"negative count reads no entry",
       [](DocumentInfo& d) {
         // A valid array goes with the negative count, so the null in the result comes from the
         // count and not from a missing array.
         d.recipientCount = -1;
         d.recipients = const_cast<const char**>(kNeverRead);
       },
       documentText("", "", R"(,"recipients":null)")},
      {"count 0 leaves the member out",
       [](DocumentInfo& d) {
         // The array is not null here: the count alone decides that the member is left out. With
         // -1 in its place the same array gives "recipients":null.
         d.recipientCount = 0;
         d.recipients = const_cast<const char**>(kNeverRead);
       },
       kMinimalDocumentText},
      {"escapes: quotation mark, backslash, tab, control byte; slash and DEL unchanged",
       [](DocumentInfo& d) { setText(d.subject, "a\"b\\c\td\x01/e\x7f"); },
       documentText("", "",
                    R"(,"subject":"a\"b\\c\td\u0001/e)"
                    "\x7f\"")},
      {"UTF-8 letters pass byte for byte",
       [](DocumentInfo& d) { setText(d.subject, "Caf\xc3\xa9 \xc3\xbc\xc3\x9f \xe2\x82\xac"); },
       documentText("", "", ",\"subject\":\"Caf\xc3\xa9 \xc3\xbc\xc3\x9f \xe2\x82\xac\"")},
      {"bytes that are not UTF-8 pass unchanged too",
       [](DocumentInfo& d) { setText(d.subject, "x\xe9y\xffz"); },
       documentText("", "", ",\"subject\":\"x\xe9y\xffz\"")},
  };
  for (const DocumentCase& c : cases) {
    // Built anew for each row, since a change carried over from an earlier row would add members
    // the expected text does not have.
    DocumentInfo document = minimalDocument();
    c.change(document);
    EXPECT_EQ(vqx::documents::buildDocumentJson(document), c.expected) << c.label;
  }
}

TEST(DocumentJson, TextFillingItsWholeFieldEndsAtTheField) {
  // A caller that leaves no terminator must not make the writer read into the next field.
  DocumentInfo document = minimalDocument();
  // Overwrites the terminator as well, so the field holds no NUL and its width is the only thing
  // that can end the text.
  std::memset(document.location, 'L', sizeof document.location);
  const vqx::SecretString text = vqx::documents::buildDocumentJson(document);
  // As no optional text is set, location is the last member, and the closing quotation mark and
  // brace must follow the last L directly. One byte too many or too few breaks the match.
  const std::string expected =
      R"("location":")" + std::string(sizeof document.location, 'L') + "\"}";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

// Each of the ten required texts is emptied in turn, with the other nine in place, to show that it
// is checked by itself. The recipient array is required only when the count is positive. With -3
// and a null array the document is complete, because the writer reads no entry then.
TEST(DocumentJson, RequiredFieldsAndRecipientArray) {
  struct Case {
    const char* label;
    std::function<void(DocumentInfo&)> change;
    bool complete;
  } cases[] = {
      {"all present", [](DocumentInfo&) {}, true},
      {"docHeader empty", [](DocumentInfo& d) { d.docHeader[0] = '\0'; }, false},
      {"filename empty", [](DocumentInfo& d) { d.filename[0] = '\0'; }, false},
      {"location empty", [](DocumentInfo& d) { d.location[0] = '\0'; }, false},
      {"uuid empty", [](DocumentInfo& d) { d.uuid[0] = '\0'; }, false},
      {"name empty", [](DocumentInfo& d) { d.name[0] = '\0'; }, false},
      {"clientVersion empty", [](DocumentInfo& d) { d.clientVersion[0] = '\0'; }, false},
      {"os empty", [](DocumentInfo& d) { d.os[0] = '\0'; }, false},
      {"osVersion empty", [](DocumentInfo& d) { d.osVersion[0] = '\0'; }, false},
      {"type empty", [](DocumentInfo& d) { d.type[0] = '\0'; }, false},
      {"make empty", [](DocumentInfo& d) { d.make[0] = '\0'; }, false},
      {"positive count, null array", [](DocumentInfo& d) { d.recipientCount = 2; }, false},
      {"negative count, null array", [](DocumentInfo& d) { d.recipientCount = -3; }, true},
      {"optional texts empty, managed 0", [](DocumentInfo& d) { d.managed = 0; }, true},
  };
  for (const Case& c : cases) {
    DocumentInfo document = minimalDocument();
    c.change(document);
    EXPECT_EQ(vqx::documents::documentIsComplete(document), c.complete) << c.label;
  }
}

// ---------------------------------------------------------------------------------------------
// The capability request body
// ---------------------------------------------------------------------------------------------

const char* const kTwoIds[] = {"doc-a", "doc-b"};
// The null entry is dropped and the others close up: 3 entries give ["doc-a","doc-c"].
const char* const kIdsWithNull[] = {"doc-a", nullptr, "doc-c"};
// Two entries and none usable, which gives null for the list just as a negative count does.
const char* const kOnlyNulls[] = {nullptr, nullptr};

// Arguments of the request and the exact body they must give. The same rows run against the text
// builder alone and against the body that reached the test service, so a difference between the
// two points at the sending side.
struct CapabilityRequestCase {
  const char* label;
  VqxFlag isManaged;
  const char* const* ids;
  int32_t count;
  const char* body;
};

// The count picks the form of documentUUIDs. 0 leaves it out, even with an array present. A
// negative count gives null without a look at the array, which may itself be null. A positive
// count lists the non-null entries, or gives null if there are none. Any non-zero flag byte means
// true, such as 0x80.
const CapabilityRequestCase kCapabilityRequests[] = {
    {"count 0, not managed", 0, nullptr, 0, "{\"isManaged\":false}\n"},
    {"count 0 with an array", 1, kTwoIds, 0, "{\"isManaged\":true}\n"},
    {"two identifiers, managed", 1, kTwoIds, 2,
     "{\"documentUUIDs\":[\"doc-a\",\"doc-b\"],\"isManaged\":true}\n"},
    {"managed byte 0x80", 0x80, kTwoIds, 1, "{\"documentUUIDs\":[\"doc-a\"],\"isManaged\":true}\n"},
    {"middle entry null", 0, kIdsWithNull, 3,
     "{\"documentUUIDs\":[\"doc-a\",\"doc-c\"],\"isManaged\":false}\n"},
    {"negative count reads nothing", 0, kTwoIds, -1,
     "{\"documentUUIDs\":null,\"isManaged\":false}\n"},
    {"negative count, null array", 0, nullptr, -5,
     "{\"documentUUIDs\":null,\"isManaged\":false}\n"},
    {"only null entries", 1, kOnlyNulls, 2, "{\"documentUUIDs\":null,\"isManaged\":true}\n"},
};

TEST(CapabilityRequest, BodyText) {
  for (const CapabilityRequestCase& c : kCapabilityRequests) {
    EXPECT_EQ(vqx::documents::buildCapabilityRequest(c.isManaged, c.ids, c.count), c.body)
        << c.label;
  }
}

// ---------------------------------------------------------------------------------------------
// Answer tables, shared by the reader tests and the calls against the test service
// ---------------------------------------------------------------------------------------------

constexpr VqxFlag kLeft = 0x5A;            // a flag value the library never writes
// Differs from what filling the record with kLeft bytes would leave in a 32-bit field, so it has
// to be set on its own after the fill. A row that expects this value says that the reader did not
// reach expiry.
constexpr int32_t kLeftExpiry = 0x5A5A5A;  // the caller's expiry
// A readable text in place of the key: it shows in a failure message and can be compared like any
// key the reader wrote.
constexpr char kLeftKey[] = "caller-left-this";

// A record as a caller might hand it in, with no field at zero. Fields the reader sets to 0 can
// then be told from fields it left alone, which a zeroed record would hide.
DocumentPermissions callerPermissions() {
  DocumentPermissions permissions;
  // Before the two assignments below, which it would otherwise overwrite.
  std::memset(&permissions, kLeft, sizeof permissions);
  permissions.expiry = kLeftExpiry;
  // sizeof takes the terminator along, so the key ends there although the rest of the field is
  // filled with non-zero bytes.
  std::memcpy(permissions.fek, kLeftKey, sizeof kLeftKey);
  return permissions;
}

// Expected record: flags in the order copyPaste, print, edit, save, saveAs, allowOffline.
struct PermissionsSeen {
  std::string fek;
  VqxFlag flags[6];
  int32_t expiry;
};

// Takes out the values that can be compared. strnlen keeps the read inside fek even if a reader
// left no terminator. Bytes behind the terminator are not carried over, so the tests say nothing
// about them.
PermissionsSeen seen(const DocumentPermissions& p) {
  return {std::string(p.fek, strnlen(p.fek, sizeof p.fek)),
          {p.copyPaste, p.print, p.edit, p.save, p.saveAs, p.allowOffline},
          p.expiry};
}

// Shows at most 40 characters of the key but its full length, so keys of 1023 and 1024 characters
// stay readable and distinguishable in a failure message.
std::string describe(const PermissionsSeen& p) {
  std::string text = "fek(" + std::to_string(p.fek.size()) + ")=" + p.fek.substr(0, 40) + " flags=";
  for (VqxFlag flag : p.flags) text += std::to_string(flag) + ",";
  return text + " expiry=" + std::to_string(p.expiry);
}

// Needed because a C++ struct has no comparison of its own, and the array of flags has to be
// compared element by element rather than by address.
bool operator==(const PermissionsSeen& a, const PermissionsSeen& b) {
  return a.fek == b.fek && std::equal(a.flags, a.flags + 6, b.flags) && a.expiry == b.expiry;
}

// Has to stand above kAllGranted, which is built from it at start-up: objects at namespace scope
// in one source file are initialised in the order of their definitions.
const std::string kKey44 = "k7Qm2xV9pL4sT8wZ1cB6nR3yH5jF0dG2aE7uK9iO4q==";
// A complete answer, with the five permissions true and offline use refused. The expiry of 30 must
// still reach the caller although allowOffline is false.
const std::string kAllGranted =
    R"({"fek":")" + kKey44 +
    R"(","appliedPermission":{"copyPaste":true,"print":true,"edit":true,"save":true,)"
    R"("saveAs":true},"offlinePolicy":{"allowOffline":false,"expiry":30}})";

// The value goes in as raw JSON: withPrint("1") holds a number, and a text would need its own
// quotation marks. The other permissions are absent and therefore expected as 0.
std::string withPrint(const std::string& value) {
  return R"({"fek":"K","appliedPermission":{"print":)" + value + "}}";
}
// Works as withPrint does, so R"("30")" is needed to get the text "30". allowOffline is true, and
// as it is written before expiry, its flag is 1 even in the rows whose expiry is refused.
std::string withExpiry(const std::string& value) {
  return R"({"fek":"K","offlinePolicy":{"allowOffline":true,"expiry":)" + value + "}}";
}

// The expected record covers all fields, written or not. Fields the reader must not touch are
// listed with the caller's values, so a row also states how far the reader got before it gave up.
struct UnlockCase {
  const char* label;
  std::string body;
  int status;
  PermissionsSeen expected;
};

const std::vector<UnlockCase>& unlockCases() {
  static const std::vector<UnlockCase> cases = {
      {"everything granted", kAllGranted, VQX_OK, {kKey44, {1, 1, 1, 1, 1, 0}, 30}},
      {"print missing",
       R"({"fek":"K","appliedPermission":{"copyPaste":true,"edit":true,"save":true,)"
       R"("saveAs":true},"offlinePolicy":{"allowOffline":true,"expiry":5}})",
       VQX_OK,
       {"K", {1, 0, 1, 1, 1, 1}, 5}},
      {"no offlinePolicy",
       R"({"fek":"K","appliedPermission":{"save":true}})",
       VQX_OK,
       {"K", {0, 0, 0, 1, 0, 0}, 0}},
      {"empty object", "{}", VQX_OK, {"", {0, 0, 0, 0, 0, 0}, 0}},
      {"not JSON", "<html>busy</html>", VQX_OK, {"", {0, 0, 0, 0, 0, 0}, 0}},
      {"JSON null", "null", VQX_OK, {"", {0, 0, 0, 0, 0, 0}, 0}},
      // Half a document is the wrong shape: nothing of it is written, the key least of all.
      {"cut off after a member",
       R"({"fek":"half","appliedPermission":{"print":true)",
       VQX_E_BAD_ANSWER,
       {kLeftKey, {kLeft, kLeft, kLeft, kLeft, kLeft, kLeft}, kLeftExpiry}},
      // Cut behind a comment is cut all the same; a key named twice could be read two ways.
      {"cut off behind a comment",
       R"(/**/{"fek":"half","appliedPermission":{"print":true})",
       VQX_E_BAD_ANSWER,
       {kLeftKey, {kLeft, kLeft, kLeft, kLeft, kLeft, kLeft}, kLeftExpiry}},
      {"cut off behind a line comment",
       "// unlock\n{\"fek\":\"half\",",
       VQX_E_BAD_ANSWER,
       {kLeftKey, {kLeft, kLeft, kLeft, kLeft, kLeft, kLeft}, kLeftExpiry}},
      {"fek twice",
       R"({"fek":"one","appliedPermission":{"print":true},"fek":"two"})",
       VQX_E_BAD_ANSWER,
       {kLeftKey, {kLeft, kLeft, kLeft, kLeft, kLeft, kLeft}, kLeftExpiry}},
      {"a permission twice",
       R"({"fek":"K","appliedPermission":{"print":false,"print":true}})",
       VQX_E_BAD_ANSWER,
       {kLeftKey, {kLeft, kLeft, kLeft, kLeft, kLeft, kLeft}, kLeftExpiry}},
      {"comments around a whole answer",
       "// unlock\n{\"fek\":\"K\" /* the key */,\"offlinePolicy\":{\"expiry\":3}}",
       VQX_OK,
       {"K", {0, 0, 0, 0, 0, 0}, 3}},
      // A key with a NUL would reach the caller cut at it, as if whole.
      {"fek with a NUL",
       R"({"fek":"KEY\u0000TAIL","appliedPermission":{"print":true}})",
       VQX_E_BAD_ANSWER,
       {kLeftKey, {kLeft, kLeft, kLeft, kLeft, kLeft, kLeft}, kLeftExpiry}},
      {"a number past the range after the key",
       R"({"fek":"half","offlinePolicy":{"expiry":1e400}})",
       VQX_E_BAD_ANSWER,
       {kLeftKey, {kLeft, kLeft, kLeft, kLeft, kLeft, kLeft}, kLeftExpiry}},
      {"appliedPermission null",
       R"({"fek":"K","appliedPermission":null})",
       VQX_OK,
       {"K", {0, 0, 0, 0, 0, 0}, 0}},
      {"fek null", R"({"fek":null})", VQX_OK, {"", {0, 0, 0, 0, 0, 0}, 0}},
      {"fek a number takes its text", R"({"fek":5})", VQX_OK, {"5", {0, 0, 0, 0, 0, 0}, 0}},
      {"fek of 1023 characters",
       R"({"fek":")" + std::string(1023, 'f') + R"("})",
       VQX_OK,
       {std::string(1023, 'f'), {0, 0, 0, 0, 0, 0}, 0}},
      {"fek of 1024 characters: cut, nothing else written",
       R"({"fek":")" + std::string(1023, 'f') + R"(g","appliedPermission":{"print":true}})",
       VQX_E_TOO_LONG,
       {std::string(1023, 'f'), {kLeft, kLeft, kLeft, kLeft, kLeft, kLeft}, kLeftExpiry}},
      {"print 1", withPrint("1"), VQX_OK, {"K", {0, 1, 0, 0, 0, 0}, 0}},
      {"print 0", withPrint("0"), VQX_OK, {"K", {0, 0, 0, 0, 0, 0}, 0}},
      {"print null", withPrint("null"), VQX_OK, {"K", {0, 0, 0, 0, 0, 0}, 0}},
      {"print 0.5", withPrint("0.5"), VQX_OK, {"K", {0, 1, 0, 0, 0, 0}, 0}},
      {"expiry 12.9", withExpiry("12.9"), VQX_OK, {"K", {0, 0, 0, 0, 0, 1}, 12}},
      {"expiry -12.9", withExpiry("-12.9"), VQX_OK, {"K", {0, 0, 0, 0, 0, 1}, -12}},
      {"expiry true", withExpiry("true"), VQX_OK, {"K", {0, 0, 0, 0, 0, 1}, 1}},
      {"expiry null", withExpiry("null"), VQX_OK, {"K", {0, 0, 0, 0, 0, 1}, 0}},
      {"expiry int32 maximum",
       withExpiry("2147483647"),
       VQX_OK,
       {"K", {0, 0, 0, 0, 0, 1}, 2147483647}},
      // Shapes the JSON library's conversions refuse: the fields before the bad value are
      // written, none after it.
      {"top level an array",
       R"([{"fek":"K"}])",
       VQX_E_BAD_ANSWER,
       {kLeftKey, {kLeft, kLeft, kLeft, kLeft, kLeft, kLeft}, kLeftExpiry}},
      {"top level a text",
       R"("fek")",
       VQX_E_BAD_ANSWER,
       {kLeftKey, {kLeft, kLeft, kLeft, kLeft, kLeft, kLeft}, kLeftExpiry}},
      {"fek an array",
       R"({"fek":["K"]})",
       VQX_E_BAD_ANSWER,
       {kLeftKey, {kLeft, kLeft, kLeft, kLeft, kLeft, kLeft}, kLeftExpiry}},
      {"fek an object",
       R"({"fek":{"k":1}})",
       VQX_E_BAD_ANSWER,
       {kLeftKey, {kLeft, kLeft, kLeft, kLeft, kLeft, kLeft}, kLeftExpiry}},
      {"print a text",
       R"({"fek":"K","appliedPermission":{"copyPaste":true,"print":"yes","edit":true}})",
       VQX_E_BAD_ANSWER,
       {"K", {1, kLeft, kLeft, kLeft, kLeft, kLeft}, kLeftExpiry}},
      {"appliedPermission an array",
       R"({"fek":"K","appliedPermission":[true]})",
       VQX_E_BAD_ANSWER,
       {"K", {kLeft, kLeft, kLeft, kLeft, kLeft, kLeft}, kLeftExpiry}},
      {"allowOffline an object",
       R"({"fek":"K","appliedPermission":{"saveAs":true},"offlinePolicy":{"allowOffline":{}}})",
       VQX_E_BAD_ANSWER,
       {"K", {0, 0, 0, 0, 1, kLeft}, kLeftExpiry}},
      {"offlinePolicy a text",
       R"({"fek":"K","offlinePolicy":"none"})",
       VQX_E_BAD_ANSWER,
       {"K", {0, 0, 0, 0, 0, kLeft}, kLeftExpiry}},
      {"expiry a text",
       withExpiry(R"("30")"),
       VQX_E_BAD_ANSWER,
       {"K", {0, 0, 0, 0, 0, 1}, kLeftExpiry}},
      {"expiry an object",
       withExpiry("{}"),
       VQX_E_BAD_ANSWER,
       {"K", {0, 0, 0, 0, 0, 1}, kLeftExpiry}},
      {"expiry above int32",
       withExpiry("2147483648"),
       VQX_E_BAD_ANSWER,
       {"K", {0, 0, 0, 0, 0, 1}, kLeftExpiry}},
      {"expiry 3e9", withExpiry("3e9"), VQX_E_BAD_ANSWER, {"K", {0, 0, 0, 0, 0, 1}, kLeftExpiry}},
      // Past the parser's nesting limit: a status, not an exception, and nothing written.
      {"nested deeper than the parser goes",
       R"({"fek":"K","x":)" + std::string(1500, '[') + std::string(1500, ']') + "}",
       VQX_E_BAD_ANSWER,
       {kLeftKey, {kLeft, kLeft, kLeft, kLeft, kLeft, kLeft}, kLeftExpiry}},
  };
  return cases;
}

// Runs the reader on its own, with no request. The longest key that fits has 1023 characters. One
// of 1024 gives its first 1023 and VQX_E_TOO_LONG, and the permissions behind it stay unwritten.
// Fractions of expiry are cut towards zero, 12.9 to 12 and -12.9 to -12, while for print any
// non-zero number, even 0.5, means true.
TEST(UnlockAnswer, ReaderTable) {
  for (const UnlockCase& c : unlockCases()) {
    // A new record for each row, as the expected values of unwritten fields are those set here.
    DocumentPermissions permissions = callerPermissions();
    EXPECT_EQ(vqx::documents::readUnlockAnswer(c.body, permissions), c.status) << c.label;
    const PermissionsSeen actual = seen(permissions);
    EXPECT_TRUE(actual == c.expected)
        << c.label << "\n  got  " << describe(actual) << "\n  want " << describe(c.expected);
  }
}

// Has its own operator== because the comparison of two vectors calls it on each pair of elements.
struct CapabilitySeen {
  std::string uuid;
  int32_t capabilities;
  bool operator==(const CapabilitySeen& o) const {
    return uuid == o.uuid && capabilities == o.capabilities;
  }
};

// Keeps the order and the number of the entries, so comparing two results also catches a duplicate
// that was dropped or a list that was sorted. The identifier is read no further than its field,
// with or without a terminator.
std::vector<CapabilitySeen> seen(const UserCapabilities& result) {
  std::vector<CapabilitySeen> records;
  for (const DocumentCapability& record : result.documentCapabilities) {
    records.push_back(
        {std::string(record.documentUUID, strnlen(record.documentUUID, sizeof record.documentUUID)),
         record.capabilities});
  }
  return records;
}

// Identifiers are cut to 30 characters and followed by their full length, so one of 126 characters
// can be told from one of 127 in the message.
std::string describe(const std::vector<CapabilitySeen>& records) {
  std::string text = "[";
  for (const CapabilitySeen& r : records) {
    text += "(" + r.uuid.substr(0, 30) + "/" + std::to_string(r.uuid.size()) + "," +
            std::to_string(r.capabilities) + ")";
  }
  return text + "]";
}

// Unlike the unlock rows, these hold none of the caller's values: the reader resets the record
// first, so a refused answer leaves 0 and an empty list, or whatever was read before the bad
// value.
struct CapabilityAnswerCase {
  const char* label;
  std::string body;
  int status;
  int32_t generalFlags;
  std::vector<CapabilitySeen> records;
};

const std::vector<CapabilityAnswerCase>& capabilityAnswers() {
  static const std::vector<CapabilityAnswerCase> cases = {
      {"encrypt and one document with both bits",
       R"({"generalCapabilities":["canEncrypt"],"documentCapabilities":)"
       R"([{"documentUUID":"doc-a","capabilities":["canDecrypt","canEditAccess"]}]})",
       VQX_OK,
       CAP_CAN_ENCRYPT,
       {{"doc-a", CAP_CAN_EDIT_ACCESS | CAP_CAN_DECRYPT}}},
      {"empty general list, no documents", R"({"generalCapabilities":[]})", VQX_OK, 0, {}},
      {"nested deeper than the parser goes",
       R"({"generalCapabilities":["canEncrypt"],"x":)" + std::string(1500, '[') + "]}",
       VQX_E_BAD_ANSWER,
       0,
       {}},
      {"case of one letter differs, unknown texts ignored",
       R"({"generalCapabilities":["canencrypt","CanEncrypt","canEncrypt ","other"],)"
       R"("documentCapabilities":[{"documentUUID":"d","capabilities":)"
       R"(["candecrypt","canDecrypT","canEditaccess","canEncrypt"]}]})",
       VQX_OK,
       0,
       {{"d", 0}}},
      {"entries kept in answer order, duplicates and all",
       R"({"generalCapabilities":["canEncrypt","canEncrypt"],"documentCapabilities":[)"
       R"({"documentUUID":"z","capabilities":["canDecrypt"]},)"
       R"({"documentUUID":"a","capabilities":["canEditAccess"]},)"
       R"({"documentUUID":"z","capabilities":[]}]})",
       VQX_OK,
       CAP_CAN_ENCRYPT,
       {{"z", CAP_CAN_DECRYPT}, {"a", CAP_CAN_EDIT_ACCESS}, {"z", 0}}},
      {"documentCapabilities as an object: values by member name",
       R"({"generalCapabilities":[],"documentCapabilities":{"b":{"documentUUID":"second"},)"
       R"("a":{"documentUUID":"first","capabilities":["canDecrypt"]}}})",
       VQX_OK,
       0,
       {{"first", CAP_CAN_DECRYPT}, {"second", 0}}},
      {"identifier with a NUL",
       R"({"generalCapabilities":["canEncrypt"],"documentCapabilities":[{"documentUUID":"a\u0000b"}]})",
       VQX_E_BAD_ANSWER,
       CAP_CAN_ENCRYPT,
       {}},
      {"documentCapabilities a text holds no entries",
       R"({"generalCapabilities":["canEncrypt"],"documentCapabilities":"doc-a"})",
       VQX_OK,
       CAP_CAN_ENCRYPT,
       {}},
      {"entry without identifier, entry without capabilities, null entry",
       R"({"generalCapabilities":[],"documentCapabilities":[{"capabilities":["canDecrypt"]},)"
       R"({"documentUUID":"only-id"},null]})",
       VQX_OK,
       0,
       {{"", CAP_CAN_DECRYPT}, {"only-id", 0}, {"", 0}}},
      {"identifier of 126 characters kept whole",
       R"({"generalCapabilities":[],"documentCapabilities":[{"documentUUID":")" +
           std::string(126, 'u') + R"("}]})",
       VQX_OK,
       0,
       {{std::string(126, 'u'), 0}}},
      {"identifiers of 127 and 200 characters cut to 126",
       R"({"generalCapabilities":[],"documentCapabilities":[{"documentUUID":")" +
           std::string(127, 'v') + R"("},{"documentUUID":")" + std::string(200, 'w') +
           R"(","capabilities":["canEditAccess"]}]})",
       VQX_OK,
       0,
       {{std::string(126, 'v'), 0}, {std::string(126, 'w'), CAP_CAN_EDIT_ACCESS}}},
      {"a capability that is a number is no text of ours",
       R"({"generalCapabilities":[],"documentCapabilities":[{"documentUUID":"d",)"
       R"("capabilities":[2,"canDecrypt"]}]})",
       VQX_OK,
       0,
       {{"d", CAP_CAN_DECRYPT}}},
      // An unusable general list: the record is reset and nothing more is read.
      {"generalCapabilities missing, documents present",
       R"({"documentCapabilities":[{"documentUUID":"d","capabilities":["canDecrypt"]}]})",
       VQX_E_BAD_ANSWER,
       0,
       {}},
      {"generalCapabilities an object",
       R"({"generalCapabilities":{"x":"canEncrypt"},"documentCapabilities":[{"documentUUID":"d"}]})",
       VQX_E_BAD_ANSWER,
       0,
       {}},
      {"generalCapabilities a text",
       R"({"generalCapabilities":"canEncrypt"})",
       VQX_E_BAD_ANSWER,
       0,
       {}},
      {"canEncrypt then the number 5",
       R"({"generalCapabilities":["canEncrypt",5],"documentCapabilities":[{"documentUUID":"d"}]})",
       VQX_E_BAD_ANSWER,
       CAP_CAN_ENCRYPT,
       {}},
      {"generalCapabilities twice",
       R"({"generalCapabilities":[],"generalCapabilities":["canEncrypt"]})",
       VQX_E_BAD_ANSWER,
       0,
       {}},
      {"an entry naming its identifier twice",
       R"({"generalCapabilities":["canEncrypt"],"documentCapabilities":[{"documentUUID":"a",)"
       R"("documentUUID":"b"}]})",
       VQX_E_BAD_ANSWER,
       0,
       {}},
      {"cut behind a comment",
       R"(/**/{"generalCapabilities":["canEncrypt"])",
       VQX_E_BAD_ANSWER,
       0,
       {}},
      {"comments around a whole answer",
       "/* caps */ {\"generalCapabilities\":[\"canEncrypt\" // one\n]}",
       VQX_OK,
       CAP_CAN_ENCRYPT,
       {}},
      {"not JSON", "<html>", VQX_E_BAD_ANSWER, 0, {}},
      {"empty body", "", VQX_E_BAD_ANSWER, 0, {}},
      {"top level an array",
       R"([{"generalCapabilities":["canEncrypt"]}])",
       VQX_E_BAD_ANSWER,
       0,
       {}},
      // Entries of a shape the conversions refuse: the entries before stay, no later one is added.
      {"entry that is a number",
       R"({"generalCapabilities":["canEncrypt"],"documentCapabilities":[{"documentUUID":"a"},7,)"
       R"({"documentUUID":"b"}]})",
       VQX_E_BAD_ANSWER,
       CAP_CAN_ENCRYPT,
       {{"a", 0}}},
      {"entry that is an array",
       R"({"generalCapabilities":[],"documentCapabilities":[[{"documentUUID":"a"}]]})",
       VQX_E_BAD_ANSWER,
       0,
       {}},
      {"identifier that is an object",
       R"({"generalCapabilities":[],"documentCapabilities":[{"documentUUID":"a"},)"
       R"({"documentUUID":{"id":"b"}}]})",
       VQX_E_BAD_ANSWER,
       0,
       {{"a", 0}}},
      {"capability that is an array",
       R"({"generalCapabilities":[],"documentCapabilities":[{"documentUUID":"a",)"
       R"("capabilities":[["canDecrypt"]]}]})",
       VQX_E_BAD_ANSWER,
       0,
       {}},
  };
  return cases;
}

// The preset flags are no result the tables expect, so 0 after a call means that the reader reset
// them and 0x5A5A that it never ran.
UserCapabilities callerCapabilities() {
  UserCapabilities result;
  result.generalFlags = 0x5A5A;
  return result;
}

// Status, flags and entries are checked separately because they are independent: "canEncrypt then
// the number 5" returns VQX_E_BAD_ANSWER with the encrypt flag set and no entries.
TEST(CapabilityAnswer, ReaderTable) {
  for (const CapabilityAnswerCase& c : capabilityAnswers()) {
    UserCapabilities result = callerCapabilities();
    EXPECT_EQ(vqx::documents::readCapabilityAnswer(c.body, result), c.status) << c.label;
    EXPECT_EQ(result.generalFlags, c.generalFlags) << c.label;
    EXPECT_TRUE(seen(result) == c.records)
        << c.label << "\n  got  " << describe(seen(result)) << "\n  want " << describe(c.records);
  }
}

// Guards against a reader that appends or writes over old entries in place. Three stale entries
// and an answer with one must leave one: appending would give four, and overwriting would leave
// two stale ones behind.
TEST(CapabilityAnswer, EmptiesWhatTheRecordHeld) {
  UserCapabilities result = callerCapabilities();
  DocumentCapability stale;
  std::memset(&stale, 0, sizeof stale);
  setText(stale.documentUUID, "stale");
  result.documentCapabilities.assign(3, stale);
  EXPECT_EQ(
      vqx::documents::readCapabilityAnswer(
          R"({"generalCapabilities":[],"documentCapabilities":[{"documentUUID":"new"}]})", result),
      VQX_OK);
  // The extra pair of parentheses is needed for the macro: the preprocessor would take the comma
  // inside the braces as the start of a second argument.
  EXPECT_TRUE((seen(result) == std::vector<CapabilitySeen>{{"new", 0}})) << describe(seen(result));
}

// ---------------------------------------------------------------------------------------------
// The calls against the test service
// ---------------------------------------------------------------------------------------------

constexpr char kCustomer[] = "cust-42";
constexpr char kDomain[] = "dom-7";
// Goes into the Authorization header exactly as given, scheme word included. The library adds
// nothing in front, and the header check compares the whole text.
constexpr char kAuthorization[] = "Bearer tok.en";

// Looks at the raw bytes, so a write behind the terminator of a text counts as a change too.
// Callers take their copy of the record just before the call under test.
bool sameBytes(const RestErrorInfo& a, const RestErrorInfo& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The standard header set must arrive with these values and in this order (other headers of
// libcurl's own may sit between them); returns the session id the request carried.
std::string expectStandardHeaders(const RecordedRequest& request) {
  // The order of this list is part of the check, and a header added to the library's set belongs
  // here at the place where it is sent. The session id is left out because its value is new for
  // each request. It is checked separately below.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Accept", "application/json"},       {"Authorization", kAuthorization},
      {"Content-Type", "application/json"}, {"charsets", "utf-8"},
      {"x-tolm-customer-id", kCustomer},    {"x-tolm-domain-id", kDomain},
  };
  const std::vector<std::string> names = request.headerNames();
  // Position of the last expected header found. It starts at 0, so the first one may stand
  // anywhere, and each later one has to follow the one before it.
  std::size_t previous = 0;
  for (const auto& [name, value] : expected) {
    const auto at = std::find(names.begin(), names.end(), name);
    EXPECT_NE(at, names.end()) << name;
    // ASSERT macros cannot be used in a function that returns a value, so the missing header is
    // reported above and skipped here. Going on would turn the end iterator into a position and
    // fail the order check as well.
    if (at == names.end()) continue;
    const std::size_t position = static_cast<std::size_t>(at - names.begin());
    EXPECT_GE(position, previous) << name << " out of order";
    previous = position;
    EXPECT_EQ(request.header(name), value) << name;
  }
  const std::string sessionId = request.header("x-tolm-session-id");
  const auto at = std::find(names.begin(), names.end(), "x-tolm-session-id");
  // previous now holds the place of the last header in the list, so the session id has to come
  // after all of them.
  EXPECT_TRUE(at != names.end() && static_cast<std::size_t>(at - names.begin()) > previous);
  EXPECT_EQ(sessionId.size(), 32u) << sessionId;
  return sessionId;
}

// Fixes the host, the identifiers and the authorization for the three calls, so that a test names
// only what it varies. The test service comes from the base fixture and collects requests until
// reset(). Tests that run several rows therefore reset it for each one before they ask for the
// only request.
class DocumentsService : public vqxtest::LibraryFixture {
 protected:
  std::string host() const { return service().host(); }

  int registerDoc(const DocumentInfo& document, RestErrorInfo& info) {
    // host() returns a temporary string. It lives until the end of the full expression, so the
    // pointer stays valid for the whole call, but it must not be stored in a variable first.
    return registerDocument(host().c_str(), kCustomer, kDomain, kAuthorization, &document, &info);
  }
  int unlockDoc(const DocumentInfo& document, DocumentPermissions& permissions,
                RestErrorInfo& info) {
    return unlockDocument(host().c_str(), kCustomer, kDomain, kAuthorization, &document,
                          &permissions, &info);
  }
  int capabilities(VqxFlag managed, const char* const* ids, int32_t count, UserCapabilities& result,
                   RestErrorInfo& info) {
    // The cast only fits the constant test arrays to the public signature. Their entries must not
    // be written through it.
    return getUserCapabilities(host().c_str(), kCustomer, kDomain, kAuthorization, managed,
                               const_cast<const char**>(ids), count, &result, &info);
  }

  // The one request the service saw.
  RecordedRequest onlyRequest() {
    // Valid only if exactly one request came in since the last reset(). A refused call that sent
    // something, or a call that sent twice, shows up as a wrong count here.
    const std::vector<RecordedRequest> requests = service().requests();
    EXPECT_EQ(requests.size(), 1u);
    // EXPECT_EQ does not stop the function, and front() of an empty vector is undefined. An empty
    // request lets the later checks fail in an orderly way.
    return requests.empty() ? RecordedRequest() : requests.front();
  }
};

// editAccess travels in the query and not in the body, so the three rows expect different targets
// and one and the same body. Any non-zero byte asks for it, as 0x40 shows.
TEST_F(DocumentsService, RegisterSendsDocumentToTheRightUrl) {
  const struct {
    VqxFlag editAccess;
    const char* target;
  } cases[] = {
      {0, "/r3_zul/v1/zul/core/registerDocument"},
      {1, "/r3_zul/v1/zul/core/registerDocument?intent=editAccess"},
      {0x40, "/r3_zul/v1/zul/core/registerDocument?intent=editAccess"},
  };
  for (const auto& c : cases) {
    // Drops the requests and answers of the row before. The answer is therefore scripted again
    // after this line.
    service().reset();
    // The path is given without a query, and the requests with ?intent=editAccess are expected to
    // get this answer too.
    service().script("/r3_zul/v1/zul/core/registerDocument", vqxtest::Answer{204, {}, ""}, "POST");
    DocumentInfo document = minimalDocument();
    document.editAccess = c.editAccess;
    RestErrorInfo info = vqxtest::patternedErrorRecord();
    const RestErrorInfo before = info;
    EXPECT_EQ(registerDoc(document, info), VQX_OK) << c.target;
    EXPECT_TRUE(sameBytes(info, before)) << "a 204 leaves the error record alone";
    const RecordedRequest request = onlyRequest();
    EXPECT_EQ(request.listener, "https");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.body, kMinimalDocumentText);
    expectStandardHeaders(request);
  }
}

TEST_F(DocumentsService, RegisterSubjectBytesArriveAsWritten) {
  const struct {
    const char* subject;
    const char* onWire;
  } cases[] = {
      {"R\xc3\xa9sum\xc3\xa9 f\xc3\xbcr \xc3\x85sa",
       "\"subject\":\"R\xc3\xa9sum\xc3\xa9 f\xc3\xbcr \xc3\x85sa\""},
      {"say \"hi\"\\\tnow", R"("subject":"say \"hi\"\\\tnow")"},
  };
  for (const auto& c : cases) {
    service().reset();
    service().script("/r3_zul/v1/zul/core/registerDocument", vqxtest::Answer{204, {}, ""});
    DocumentInfo document = minimalDocument();
    setText(document.subject, c.subject);
    RestErrorInfo info = vqxtest::patternedErrorRecord();
    EXPECT_EQ(registerDoc(document, info), VQX_OK);
    const std::string body = onlyRequest().body;
    EXPECT_EQ(body, documentText("", "", std::string(",") + c.onWire)) << body;
  }
}

// Only 204 means success for this call. 200 and 201 give VQX_E_HTTP like any error, even when the
// body reads "ok". The raw body goes to message, and apiError takes code, status and message from
// it where it can. A body without them, such as {} or a page, gives -1, -1 and an empty text.
TEST_F(DocumentsService, RegisterStatusTable) {
  const std::string errorBody =
      R"({"code":4011,"status":401,"message":"token expired","developer_message":"dev"})";
  const struct {
    const char* label;
    vqxtest::Answer answer;
    std::string message;
    int apiCode;
    int apiStatus;
    const char* apiMessage;
  } cases[] = {
      {"200 with a JSON body", vqxtest::json(200, R"({"code":1,"status":200,"message":"ok"})"),
       R"({"code":1,"status":200,"message":"ok"})", 1, 200, "ok"},
      {"401 with an error body", vqxtest::json(401, errorBody), errorBody, 4011, 401,
       "token expired"},
      {"201 is not the success status", vqxtest::json(201, "{}"), "{}", -1, -1, ""},
      {"500 with a page", vqxtest::Answer{500, {}, "<html>down</html>"}, "<html>down</html>", -1,
       -1, ""},
  };
  for (const auto& c : cases) {
    service().reset();
    service().script("/r3_zul/v1/zul/core/registerDocument", c.answer);
    RestErrorInfo info = vqxtest::patternedErrorRecord();
    EXPECT_EQ(registerDoc(minimalDocument(), info), VQX_E_HTTP) << c.label;
    const std::string sessionId = expectStandardHeaders(onlyRequest());
    EXPECT_EQ(info.status, c.answer.status) << c.label;
    EXPECT_EQ(std::string(info.message), c.message) << c.label;
    // The record gets the session id that this very request carried in its header, so a caller can
    // match a failure with the request that caused it.
    EXPECT_EQ(std::string(info.requestId), sessionId) << c.label;
    EXPECT_EQ(info.apiError.code, c.apiCode) << c.label;
    EXPECT_EQ(info.apiError.status, c.apiStatus) << c.label;
    EXPECT_STREQ(info.apiError.message, c.apiMessage) << c.label;
  }
}

// Nobody listens on the port, so no HTTP answer exists. The status field then holds libcurl's
// result code instead of an HTTP status, and the return value VQX_E_TRANSFER tells the two
// meanings apart.
TEST_F(DocumentsService, TransferFailureOfEachCall) {
  const int port = vqxtest::freeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string unreachable = "https://127.0.0.1:" + std::to_string(port);
  const DocumentInfo document = minimalDocument();
  const struct {
    const char* label;
    // A function for each call, because their output records differ and have to be checked inside,
    // where they live. The error record is common to all three and is checked in the loop.
    std::function<int(RestErrorInfo&)> call;
  } calls[] = {
      {"registerDocument",
       [&](RestErrorInfo& info) {
         return registerDocument(unreachable.c_str(), kCustomer, kDomain, kAuthorization, &document,
                                 &info);
       }},
      {"unlockDocument",
       [&](RestErrorInfo& info) {
         DocumentPermissions permissions = callerPermissions();
         const int status = unlockDocument(unreachable.c_str(), kCustomer, kDomain, kAuthorization,
                                           &document, &permissions, &info);
         // Without an answer the reader does not run, so the caller's permissions stay as they
         // were instead of being cleared.
         EXPECT_TRUE(seen(permissions) == seen(callerPermissions()));
         return status;
       }},
      {"getUserCapabilities",
       [&](RestErrorInfo& info) {
         UserCapabilities result = callerCapabilities();
         const int status = getUserCapabilities(unreachable.c_str(), kCustomer, kDomain,
                                                kAuthorization, 0, nullptr, 0, &result, &info);
         // The reset that the reader does at its start must not happen here: it belongs to a 200
         // answer, not to the call as such.
         EXPECT_EQ(result.generalFlags, 0x5A5A);
         return status;
       }},
  };
  for (const auto& c : calls) {
    RestErrorInfo info = vqxtest::patternedErrorRecord();
    const RestErrorInfo before = info;
    EXPECT_EQ(c.call(info), VQX_E_TRANSFER) << c.label;
    EXPECT_EQ(info.status, 7) << c.label;  // CURLE_COULDNT_CONNECT
    EXPECT_STREQ(info.message, "Couldn't connect to server") << c.label;
    // The failure fills only status and message. With no answer there is nothing to parse for
    // apiError, and requestId keeps the caller's bytes as well, so neither may be taken as
    // belonging to this failure.
    EXPECT_EQ(std::memcmp(info.requestId, before.requestId, sizeof info.requestId), 0) << c.label;
    EXPECT_EQ(std::memcmp(&info.apiError, &before.apiError, sizeof info.apiError), 0) << c.label;
  }
}

TEST_F(DocumentsService, RegisterAndUnlockRefuseIncompleteArguments) {
  // Keeps the text alive for the whole test. The table stores bare pointers, and host().c_str() in
  // a row would dangle as soon as that row was built.
  const std::string hostText = host();
  const struct {
    const char* label;
    const char* host;
    const char* customer;
    const char* domain;
    const char* authorization;
    // Null in the rows that leave the document as it is. Calling an empty std::function throws, so
    // the loop tests it first.
    std::function<void(DocumentInfo&)> change;
    bool nullDocument;
    bool nullOutput;
  } cases[] = {
      {"null host", nullptr, kCustomer, kDomain, kAuthorization, nullptr, false, false},
      {"empty host", "", kCustomer, kDomain, kAuthorization, nullptr, false, false},
      {"null customer", hostText.c_str(), nullptr, kDomain, kAuthorization, nullptr, false, false},
      {"empty customer", hostText.c_str(), "", kDomain, kAuthorization, nullptr, false, false},
      {"null domain", hostText.c_str(), kCustomer, nullptr, kAuthorization, nullptr, false, false},
      {"empty domain", hostText.c_str(), kCustomer, "", kAuthorization, nullptr, false, false},
      {"null authorization", hostText.c_str(), kCustomer, kDomain, nullptr, nullptr, false, false},
      {"empty authorization", hostText.c_str(), kCustomer, kDomain, "", nullptr, false, false},
      {"line break in the customer id", hostText.c_str(), "c\r\nX-Injected: 1", kDomain,
       kAuthorization, nullptr, false, false},
      {"null document", hostText.c_str(), kCustomer, kDomain, kAuthorization, nullptr, true, false},
      {"null output record", hostText.c_str(), kCustomer, kDomain, kAuthorization, nullptr, false,
       true},
      {"empty location", hostText.c_str(), kCustomer, kDomain, kAuthorization,
       [](DocumentInfo& d) { d.location[0] = '\0'; }, false, false},
      {"empty make", hostText.c_str(), kCustomer, kDomain, kAuthorization,
       [](DocumentInfo& d) { d.make[0] = '\0'; }, false, false},
      {"positive recipient count, no array", hostText.c_str(), kCustomer, kDomain, kAuthorization,
       [](DocumentInfo& d) { d.recipientCount = 1; }, false, false},
  };
  for (const auto& c : cases) {
    DocumentInfo document = minimalDocument();
    // Applied to a fresh document in each row, so only the named argument is at fault when the
    // call is refused.
    if (c.change) c.change(document);
    const DocumentInfo* documentArg = c.nullDocument ? nullptr : &document;
    RestErrorInfo info = vqxtest::patternedErrorRecord();
    const RestErrorInfo before = info;
    DocumentPermissions permissions = callerPermissions();
    // For this call the null output is the error record, the only record it fills. For
    // unlockDocument below, the same flag takes away the permissions and leaves the error record
    // in place.
    EXPECT_EQ(registerDocument(c.host, c.customer, c.domain, c.authorization, documentArg,
                               c.nullOutput ? nullptr : &info),
              VQX_E_INVALID_ARG)
        << "registerDocument: " << c.label;
    EXPECT_EQ(unlockDocument(c.host, c.customer, c.domain, c.authorization, documentArg,
                             c.nullOutput ? nullptr : &permissions, &info),
              VQX_E_INVALID_ARG)
        << "unlockDocument: " << c.label;
    // A refused argument is reported by the return value alone. The error record is not filled, so
    // a caller that reads it after VQX_E_INVALID_ARG sees what it held before.
    EXPECT_TRUE(sameBytes(info, before)) << c.label;
    EXPECT_TRUE(seen(permissions) == seen(callerPermissions())) << c.label;
  }
  // The unlock call's own error-record pointer.
  DocumentInfo document = minimalDocument();
  DocumentPermissions permissions = callerPermissions();
  EXPECT_EQ(unlockDocument(hostText.c_str(), kCustomer, kDomain, kAuthorization, &document,
                           &permissions, nullptr),
            VQX_E_INVALID_ARG);
  // The service is not reset inside the loop, so this covers all the calls above. A line break in
  // the customer id must be stopped before sending, as it would end the header and start another.
  EXPECT_TRUE(service().requests().empty()) << "nothing may be sent for a refused argument";
}

TEST_F(DocumentsService, RegisterReachesTheSameUrlFromEachHostFormAndPath) {
  service().script("/r3_zul/v1/zul/core/registerDocument", vqxtest::Answer{204, {}, ""});
  service().script("/other/api/registerDocument", vqxtest::Answer{204, {}, ""});
  const DocumentInfo document = minimalDocument();
  RestErrorInfo info = vqxtest::patternedErrorRecord();
  const std::string bare = service().host();
  const std::string withScheme = "https://" + bare;
  EXPECT_EQ(registerDocument(bare.c_str(), kCustomer, kDomain, kAuthorization, &document, &info),
            VQX_OK);
  EXPECT_EQ(
      registerDocument(withScheme.c_str(), kCustomer, kDomain, kAuthorization, &document, &info),
      VQX_OK);
  // Sets only the path, for calls made from here on. The given text is joined to the name of the
  // call as it stands: "/other/api/" and "registerDocument" make "/other/api/registerDocument".
  ASSERT_EQ(VQX_OK, setConfiguration(nullptr, "/other/api/", nullptr, nullptr, 0));
  EXPECT_EQ(registerDocument(bare.c_str(), kCustomer, kDomain, kAuthorization, &document, &info),
            VQX_OK);
  const std::vector<RecordedRequest> requests = service().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/r3_zul/v1/zul/core/registerDocument");
  EXPECT_EQ(requests[1].target, "/r3_zul/v1/zul/core/registerDocument");
  EXPECT_EQ(requests[2].target, "/other/api/registerDocument");
  EXPECT_EQ(requests[0].header("Host"), requests[1].header("Host"));
  // The same arguments do not give the same id: each call makes a new one.
  EXPECT_NE(requests[0].header("x-tolm-session-id"), requests[1].header("x-tolm-session-id"));
}

// The reader's table once more, now through the whole call, to show that unlockDocument passes on
// the reader's status and record unchanged. A bad answer with status 200 is therefore known by the
// return value only, and nothing about it is in the error record.
TEST_F(DocumentsService, UnlockAnswerTable) {
  for (const UnlockCase& c : unlockCases()) {
    service().reset();
    service().script("/r3_zul/v1/zul/core/unlockDocument", vqxtest::json(200, c.body), "POST");
    DocumentPermissions permissions = callerPermissions();
    RestErrorInfo info = vqxtest::patternedErrorRecord();
    const RestErrorInfo before = info;
    EXPECT_EQ(unlockDoc(minimalDocument(), permissions, info), c.status) << c.label;
    const PermissionsSeen actual = seen(permissions);
    EXPECT_TRUE(actual == c.expected)
        << c.label << "\n  got  " << describe(actual) << "\n  want " << describe(c.expected);
    EXPECT_TRUE(sameBytes(info, before)) << c.label << ": a 200 never writes the error record";
  }
}

TEST_F(DocumentsService, UnlockSendsDocumentWithoutIntent) {
  service().script("/r3_zul/v1/zul/core/unlockDocument", vqxtest::json(200, kAllGranted));
  DocumentInfo document = minimalDocument();
  // Set on purpose: the same flag adds ?intent=editAccess when registering, and here it must have
  // no effect on the target or the body.
  document.editAccess = 1;
  DocumentPermissions permissions = callerPermissions();
  RestErrorInfo info = vqxtest::patternedErrorRecord();
  EXPECT_EQ(unlockDoc(document, permissions, info), VQX_OK);
  const RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, std::string(kApiPath) + "unlockDocument");
  EXPECT_EQ(request.body, kMinimalDocumentText);
  expectStandardHeaders(request);
}

// Only 200 is read as an answer here, so 204, which is success for registering, is an error. The
// 202 row carries a complete grant in its body, and its key and permissions must still not reach
// the caller's record. As that body has no code, status or message, apiError becomes -1, -1 and
// empty.
TEST_F(DocumentsService, UnlockStatusTable) {
  const std::string forbidden =
      R"({"code":403001,"status":403,"message":"no access","developers_message":"policy"})";
  const struct {
    const char* label;
    vqxtest::Answer answer;
    int apiCode;
    int apiStatus;
    const char* apiMessage;
  } cases[] = {
      {"204", vqxtest::Answer{204, {}, ""}, 777, 888, nullptr},  // empty body: apiError untouched
      {"403 with an error body", vqxtest::json(403, forbidden), 403001, 403, "no access"},
      {"202 with the answer's shape", vqxtest::json(202, kAllGranted), -1, -1, ""},
  };
  for (const auto& c : cases) {
    service().reset();
    service().script("/r3_zul/v1/zul/core/unlockDocument", c.answer);
    DocumentPermissions permissions = callerPermissions();
    RestErrorInfo info = vqxtest::patternedErrorRecord();
    const RestErrorInfo before = info;
    EXPECT_EQ(unlockDoc(minimalDocument(), permissions, info), VQX_E_HTTP) << c.label;
    const std::string sessionId = expectStandardHeaders(onlyRequest());
    EXPECT_TRUE(seen(permissions) == seen(callerPermissions())) << c.label;
    EXPECT_EQ(info.status, c.answer.status) << c.label;
    EXPECT_EQ(std::string(info.message), c.answer.body) << c.label;
    EXPECT_EQ(std::string(info.requestId), sessionId) << c.label;
    EXPECT_EQ(info.apiError.code, c.apiCode) << c.label;
    EXPECT_EQ(info.apiError.status, c.apiStatus) << c.label;
    // A null apiMessage marks the row whose body is empty. Nothing is parsed then, so 777 and 888
    // are values the patterned record already held, and the whole of apiError is compared with the
    // copy instead.
    if (c.apiMessage != nullptr) {
      EXPECT_STREQ(info.apiError.message, c.apiMessage) << c.label;
    } else {
      EXPECT_EQ(std::memcmp(&info.apiError, &before.apiError, sizeof info.apiError), 0) << c.label;
    }
  }
}

TEST_F(DocumentsService, CapabilityRequestBodies) {
  for (const CapabilityRequestCase& c : kCapabilityRequests) {
    service().reset();
    // The smallest answer the reader accepts. generalCapabilities must be there, even if empty, or
    // the call would return VQX_E_BAD_ANSWER and hide the request check behind a failed status.
    service().script("/r3_zul/v1/zul/core/getUserCapabilities",
                     vqxtest::json(200, R"({"generalCapabilities":[]})"), "POST");
    UserCapabilities result = callerCapabilities();
    RestErrorInfo info = vqxtest::patternedErrorRecord();
    EXPECT_EQ(capabilities(c.isManaged, c.ids, c.count, result, info), VQX_OK) << c.label;
    const RecordedRequest request = onlyRequest();
    EXPECT_EQ(request.method, "POST") << c.label;
    EXPECT_EQ(request.target, std::string(kApiPath) + "getUserCapabilities") << c.label;
    EXPECT_EQ(request.body, c.body) << c.label;
    expectStandardHeaders(request);
  }
}

// Repeats the reader's rows through getUserCapabilities, after a real transfer, and expects the
// same status and record.
TEST_F(DocumentsService, CapabilityAnswerTable) {
  for (const CapabilityAnswerCase& c : capabilityAnswers()) {
    service().reset();
    service().script("/r3_zul/v1/zul/core/getUserCapabilities", vqxtest::json(200, c.body));
    UserCapabilities result = callerCapabilities();
    RestErrorInfo info = vqxtest::patternedErrorRecord();
    const RestErrorInfo before = info;
    // The two identifiers asked for have no influence on the result. Rows that answer with "z" or
    // "d" still expect those entries, so the library hands over what the service said without
    // matching it to the request.
    EXPECT_EQ(capabilities(1, kTwoIds, 2, result, info), c.status) << c.label;
    EXPECT_EQ(result.generalFlags, c.generalFlags) << c.label;
    EXPECT_TRUE(seen(result) == c.records)
        << c.label << "\n  got  " << describe(seen(result)) << "\n  want " << describe(c.records);
    EXPECT_TRUE(sameBytes(info, before)) << c.label << ": a 200 never writes the error record";
  }
}

// An answer other than 200 is not given to the reader, even when it has the right shape as in the
// 201 row. The entry placed in the record beforehand has to survive, since the reader would have
// emptied the list first.
TEST_F(DocumentsService, CapabilityStatusTable) {
  const std::string unauthorized = R"({"code":4010,"status":401,"message":"sign in again"})";
  const struct {
    const char* label;
    vqxtest::Answer answer;
    int apiCode;
    const char* apiMessage;
  } cases[] = {
      {"401 with an error body", vqxtest::json(401, unauthorized), 4010, "sign in again"},
      {"204", vqxtest::json(204, ""), 777, nullptr},
      {"201 with a usable answer", vqxtest::json(201, R"({"generalCapabilities":["canEncrypt"]})"),
       -1, ""},
  };
  for (const auto& c : cases) {
    service().reset();
    service().script("/r3_zul/v1/zul/core/getUserCapabilities", c.answer);
    UserCapabilities result = callerCapabilities();
    DocumentCapability left;
    std::memset(&left, 0, sizeof left);
    setText(left.documentUUID, "left-by-caller");
    // Makes the list non-empty, without which an unwanted reset of the entries would go unseen.
    result.documentCapabilities.push_back(left);
    RestErrorInfo info = vqxtest::patternedErrorRecord();
    EXPECT_EQ(capabilities(0, nullptr, 0, result, info), VQX_E_HTTP) << c.label;
    const std::string sessionId = expectStandardHeaders(onlyRequest());
    EXPECT_EQ(result.generalFlags, 0x5A5A) << c.label;
    EXPECT_TRUE((seen(result) == std::vector<CapabilitySeen>{{"left-by-caller", 0}})) << c.label;
    EXPECT_EQ(info.status, c.answer.status) << c.label;
    EXPECT_EQ(std::string(info.message), c.answer.body) << c.label;
    EXPECT_EQ(std::string(info.requestId), sessionId) << c.label;
    EXPECT_EQ(info.apiError.code, c.apiCode) << c.label;
    // Null for the 204, whose body is empty: apiError is not parsed and its code is still the 777
    // of the patterned record.
    if (c.apiMessage != nullptr) {
      EXPECT_STREQ(info.apiError.message, c.apiMessage) << c.label;
    }
  }
}

// Null identifiers with a count of 0 are a valid request, so the rows for the other arguments use
// that pair. Only a positive count without an array is refused for the list itself. A line feed
// alone in the authorization is enough for a refusal, with or without a carriage return.
TEST_F(DocumentsService, CapabilitiesRefuseIncompleteArguments) {
  const std::string hostText = host();
  const struct {
    const char* label;
    const char* host;
    const char* customer;
    const char* domain;
    const char* authorization;
    const char* const* ids;
    int32_t count;
    bool nullResult;
    bool nullInfo;
  } cases[] = {
      {"null host", nullptr, kCustomer, kDomain, kAuthorization, nullptr, 0, false, false},
      {"empty host", "", kCustomer, kDomain, kAuthorization, nullptr, 0, false, false},
      {"null customer", hostText.c_str(), nullptr, kDomain, kAuthorization, nullptr, 0, false,
       false},
      {"empty domain", hostText.c_str(), kCustomer, "", kAuthorization, nullptr, 0, false, false},
      {"empty authorization", hostText.c_str(), kCustomer, kDomain, "", nullptr, 0, false, false},
      {"null result", hostText.c_str(), kCustomer, kDomain, kAuthorization, nullptr, 0, true,
       false},
      {"null error record", hostText.c_str(), kCustomer, kDomain, kAuthorization, nullptr, 0, false,
       true},
      {"positive count, null array", hostText.c_str(), kCustomer, kDomain, kAuthorization, nullptr,
       2, false, false},
      {"line break in the authorization", hostText.c_str(), kCustomer, kDomain, "Bearer a\nb",
       nullptr, 0, false, false},
  };
  for (const auto& c : cases) {
    UserCapabilities result = callerCapabilities();
    RestErrorInfo info = vqxtest::patternedErrorRecord();
    const RestErrorInfo before = info;
    EXPECT_EQ(getUserCapabilities(c.host, c.customer, c.domain, c.authorization, 1,
                                  const_cast<const char**>(c.ids), c.count,
                                  c.nullResult ? nullptr : &result, c.nullInfo ? nullptr : &info),
              VQX_E_INVALID_ARG)
        << c.label;
    // The refusal comes before the reset of the result, so a caller keeps what its record held
    // from an earlier call.
    EXPECT_EQ(result.generalFlags, 0x5A5A) << c.label;
    EXPECT_TRUE(sameBytes(info, before)) << c.label;
  }
  EXPECT_TRUE(service().requests().empty()) << "nothing may be sent for a refused argument";
}

// Four threads make three rounds of two calls each, at the same time and against the same scripted
// answers. Each call has records of its own, so a mix-up of state inside the library shows as a
// wrong result, a wrong body or a repeated session id.
TEST_F(DocumentsService, CallsOnSeveralThreadsStayApart) {
  service().script("/r3_zul/v1/zul/core/unlockDocument", vqxtest::json(200, kAllGranted));
  service().script("/r3_zul/v1/zul/core/getUserCapabilities",
                   vqxtest::json(200, capabilityAnswers().front().body));
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  // One int for each thread. Different elements are different memory locations, so each thread can
  // count without a lock.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value. By reference, a thread could see the loop's later value and count in
    // another thread's element, or past the end.
    threads.emplace_back([&, t] {
      const DocumentInfo document = minimalDocument();
      for (int round = 0; round < kRounds; ++round) {
        DocumentPermissions permissions = callerPermissions();
        UserCapabilities result = callerCapabilities();
        RestErrorInfo info = vqxtest::patternedErrorRecord();
        // The record is compared only if the call succeeded. A failure is merely counted here, and
        // the test reports it after the threads have ended.
        const bool unlocked = unlockDoc(document, permissions, info) == VQX_OK &&
                              seen(permissions) == unlockCases().front().expected;
        const bool asked = capabilities(0, kTwoIds, 2, result, info) == VQX_OK &&
                           seen(result) == capabilityAnswers().front().records;
        if (!unlocked || !asked) ++failures[t];
      }
    });
  }
  // Must come before the counts and the requests are read: the join is what makes the threads'
  // writes visible here and the list of requests complete.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  const std::vector<RecordedRequest> requests = service().requests();
  // 2 calls by 4 threads by 3 rounds make 24 requests. The assertion stops the test if one is
  // missing or was sent twice.
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(2 * kThreads * kRounds));
  std::set<std::string> sessionIds;
  for (const RecordedRequest& request : requests) {
    // The order of arrival is open, so the target decides which body to expect. A body that went
    // out with the other call's request would fail here even though the number of requests is
    // right.
    const bool unlock = request.target == std::string(kApiPath) + "unlockDocument";
    EXPECT_EQ(request.body,
              unlock ? kMinimalDocumentText
                     : "{\"documentUUIDs\":[\"doc-a\",\"doc-b\"],\"isManaged\":false}\n");
    sessionIds.insert(request.header("x-tolm-session-id"));
  }
  // A set drops duplicates, so it reaches 24 entries only if no two requests, from the same thread
  // or from different ones, shared an id.
  EXPECT_EQ(sessionIds.size(), requests.size()) << "every request carries its own session id";
}

}  // namespace
