// The document JSON: field rules of DocumentInfo and the required-field check.
#include "documents/document_json.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "documents/json_text.h"

namespace vqx::documents {
namespace {

template <std::size_t Width>
std::size_t fieldLength(const char (&field)[Width]) {
  const void* end = std::memchr(field, '\0', Width);
  return end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - field) : Width;
}

// The members of one object, written in the order they are given: the callers give them in
// ascending byte order of their names, the order the service has always received.
class MemberWriter {
 public:
  explicit MemberWriter(SecretString& out) : out_(out) {}

  // Writes the name and its colon; the caller writes the value.
  void name(const char* name) {
    out_ += separator_;
    separator_ = ',';
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }

  template <std::size_t Width>
  void text(const char* name, const char (&field)[Width]) {
    this->name(name);
    appendJsonString(out_, field, fieldLength(field));
  }

  template <std::size_t Width>
  void textIfPresent(const char* name, const char (&field)[Width]) {
    if (field[0] != '\0') text(name, field);
  }

  void close() {
    if (separator_ == '{') out_ += '{';
    out_ += '}';
  }

 private:
  SecretString& out_;
  char separator_ = '{';
};

// Every text field at its full length, the recipients and the fixed names: room for the whole
// text unless escapes make it longer.
std::size_t expectedLength(const DocumentInfo& d) {
  std::size_t length = 300;
  for (std::size_t field :
       {fieldLength(d.docHeader), fieldLength(d.filename), fieldLength(d.location),
        fieldLength(d.clientPublicKey), fieldLength(d.uuid), fieldLength(d.name),
        fieldLength(d.clientVersion), fieldLength(d.os), fieldLength(d.osVersion),
        fieldLength(d.type), fieldLength(d.make), fieldLength(d.ownerEmailAddress),
        fieldLength(d.refId), fieldLength(d.subject), fieldLength(d.documentType),
        fieldLength(d.date)}) {
    length += field;
  }
  if (d.recipients != nullptr) {
    for (int32_t index = 0; index < d.recipientCount; ++index) {
      if (d.recipients[index] != nullptr) length += std::strlen(d.recipients[index]) + 3;
    }
  }
  return length;
}

}  // namespace

SecretString buildDocumentJson(const DocumentInfo& document) {
  SecretString out;
  out.reserve(expectedLength(document));
  MemberWriter root(out);
  root.textIfPresent("clientPublicKey", document.clientPublicKey);
  root.textIfPresent("date", document.date);

  root.name("deviceInfo");
  MemberWriter device(out);
  device.text("clientVersion", document.clientVersion);
  device.text("make", document.make);
  // The service takes the text "true" or "false" here, not a JSON boolean.
  device.name("managed");
  out += document.managed != 0 ? "\"true\"" : "\"false\"";
  device.text("name", document.name);
  device.text("os", document.os);
  device.text("osVersion", document.osVersion);
  device.text("type", document.type);
  device.text("uuid", document.uuid);
  device.close();

  root.text("docHeader", document.docHeader);
  root.textIfPresent("documentType", document.documentType);
  root.text("filename", document.filename);
  root.text("location", document.location);
  root.textIfPresent("ownerEmailAddress", document.ownerEmailAddress);
  // A non-zero count always sends the member, as null when no text is left (negative count,
  // only null entries).
  if (document.recipientCount != 0) {
    root.name("recipients");
    appendTextList(out, document.recipients, document.recipientCount);
  }
  root.textIfPresent("refId", document.refId);
  root.textIfPresent("subject", document.subject);
  root.close();
  out += '\n';
  return out;
}

bool documentIsComplete(const DocumentInfo& document) {
  const char* const required[] = {
      document.docHeader,     document.filename, document.location,  document.uuid, document.name,
      document.clientVersion, document.os,       document.osVersion, document.type, document.make};
  for (const char* text : required) {
    if (text[0] == '\0') return false;
  }
  return !(document.recipientCount > 0 && document.recipients == nullptr);
}

}  // namespace vqx::documents
