// The document JSON of random records: fields of any bytes and length up to their full width
// (terminated or not), any recipient count. The text must read back as the value the record
// describes, and on plain ASCII it must be exactly what the JSON library's compact writer
// gives for that value.
#include <fuzzer/FuzzedDataProvider.h>
#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "VantQixRestClient.h"
#include "documents/document_json.h"
#include "fuzz_check.h"

namespace {

// Builds a DocumentInfo from the fuzzer's bytes and, field by field, the JSON value it should turn
// into. The serialized text is then parsed and compared with that value, and compared byte for
// byte if the expected texts stayed printable ASCII. The flag for that is shared by all the fill
// calls and never returns to true.
template <std::size_t Width>
std::string fill(FuzzedDataProvider& input, char (&field)[Width], bool& ascii) {
  std::memset(field, 0, Width);
  // The range includes Width itself, so a field may have no terminator. With Width 4, the bytes
  // "ab", NUL, "c" all land in the field, but the expected text is "ab".
  const std::string bytes =
      input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, Width));
  std::memcpy(field, bytes.data(), bytes.size());
  const std::string text = bytes.substr(0, bytes.find('\0'));
  for (unsigned char c : text) ascii = ascii && c >= 0x20 && c < 0x7F;
  return text;
}

// The library's JsonCpp strings are Json::String, over a wiping allocator: no std::string
// converts to one by itself.
Json::Value jsonText(const std::string& text) {
  return Json::Value(text.data(), text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  static DocumentInfo document;
  bool ascii = true;
  Json::Value expected(Json::objectValue);
  Json::Value device(Json::objectValue);
  auto required = [&](Json::Value& into, const char* name, auto& field) {
    into[name] = jsonText(fill(input, field, ascii));
  };
  // An empty optional text must leave its key out, while an empty required one is still expected
  // as "".
  auto optional = [&](const char* name, auto& field) {
    const std::string text = fill(input, field, ascii);
    if (!text.empty()) expected[name] = jsonText(text);
  };
  required(expected, "docHeader", document.docHeader);
  required(expected, "filename", document.filename);
  required(expected, "location", document.location);
  required(device, "uuid", document.uuid);
  required(device, "name", document.name);
  document.managed = input.ConsumeIntegral<uint8_t>();
  // Any nonzero byte counts as true, and the value is a JSON string, not a boolean.
  device["managed"] = document.managed != 0 ? "true" : "false";
  required(device, "clientVersion", document.clientVersion);
  required(device, "os", document.os);
  required(device, "osVersion", document.osVersion);
  required(device, "type", document.type);
  required(device, "make", document.make);
  expected["deviceInfo"] = device;
  optional("clientPublicKey", document.clientPublicKey);
  optional("ownerEmailAddress", document.ownerEmailAddress);
  optional("refId", document.refId);
  optional("subject", document.subject);
  optional("documentType", document.documentType);
  optional("date", document.date);
  // Not added to the expected value, so a key written for it would fail the comparison.
  document.editAccess = input.ConsumeIntegral<uint8_t>();

  document.recipientCount = input.ConsumeIntegralInRange<int32_t>(-2, 6);
  const bool withArray = input.ConsumeBool();
  std::vector<std::string> texts;
  std::vector<const char*> recipients;
  // All texts are stored before any c_str() is taken, because a growing vector can move short
  // strings and leave earlier pointers dangling.
  for (int32_t i = 0; i < document.recipientCount; ++i) {
    std::string text = input.ConsumeRandomLengthString(64);
    texts.push_back(text.substr(0, text.find('\0')));  // what the C text holds
  }
  // Starts as null and becomes an array at the first append, so a count of 3 with only null
  // entries expects null, not [].
  Json::Value list;
  for (int32_t i = 0; i < document.recipientCount; ++i) {
    const bool present = input.ConsumeBool();
    recipients.push_back(present ? texts[i].c_str() : nullptr);
    if (present && withArray) {
      list.append(jsonText(texts[i]));
      for (unsigned char c : texts[i]) ascii = ascii && c >= 0x20 && c < 0x7F;
    }
  }
  document.recipients = withArray ? recipients.data() : nullptr;
  // Only a zero count drops the key. A count of -2, or a null array with a count of 3, expects
  // "recipients" to be null.
  if (document.recipientCount != 0) expected["recipients"] = list;

  const std::string text(vqx::documents::buildDocumentJson(document));
  FUZZ_CHECK(text.size() >= 2 && text.back() == '\n' && text[text.size() - 2] == '}');
  Json::Value root;
  Json::Reader reader;
  FUZZ_CHECK(reader.parse(text, root, false));
  if (!(root == expected)) {
    std::fprintf(stderr, "sent: %s\nexpected: %s", text.c_str(),
                 Json::FastWriter().write(expected).c_str());
  }
  FUZZ_CHECK(root == expected);
  const Json::String written = Json::FastWriter().write(expected);
  // JsonCpp keeps object keys sorted and FastWriter ends with a newline, so key order and line end
  // must match too.
  if (ascii) FUZZ_CHECK(std::string_view(text) == std::string_view(written));
  return 0;
}
