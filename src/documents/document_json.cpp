// The document JSON: field rules of DocumentInfo and the required-field check.
#include "documents/document_json.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "base/json_writer.h"

namespace vqx::documents {
namespace {

template <std::size_t Width>
std::size_t fieldLength(const char (&field)[Width]) {
  const void* end = std::memchr(field, '\0', Width);
  return end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - field) : Width;
}

// A fixed-width field of the record as a member: up to its terminator, never past its end.
template <std::size_t Width>
void textField(JsonObjectWriter& object, const char* name, const char (&field)[Width]) {
  object.text(name, field, fieldLength(field));
}

// An optional text goes out only when it is not empty.
template <std::size_t Width>
void textFieldIfPresent(JsonObjectWriter& object, const char* name, const char (&field)[Width]) {
  if (field[0] != '\0') textField(object, name, field);
}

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
  // Members in ascending byte order of their names, the order the service has always received.
  JsonObjectWriter root(out);
  textFieldIfPresent(root, "clientPublicKey", document.clientPublicKey);
  textFieldIfPresent(root, "date", document.date);

  root.name("deviceInfo");
  JsonObjectWriter device(out);
  textField(device, "clientVersion", document.clientVersion);
  textField(device, "make", document.make);
  // The service takes the text "true" or "false" here, not a JSON boolean.
  device.text("managed", document.managed != 0 ? "true" : "false");
  textField(device, "name", document.name);
  textField(device, "os", document.os);
  textField(device, "osVersion", document.osVersion);
  textField(device, "type", document.type);
  textField(device, "uuid", document.uuid);
  device.close();

  textField(root, "docHeader", document.docHeader);
  textFieldIfPresent(root, "documentType", document.documentType);
  textField(root, "filename", document.filename);
  textField(root, "location", document.location);
  textFieldIfPresent(root, "ownerEmailAddress", document.ownerEmailAddress);
  // A non-zero count always sends the member, as null when no text is left (negative count,
  // only null entries).
  if (document.recipientCount != 0) {
    root.name("recipients");
    appendTextList(out, document.recipients, document.recipientCount);
  }
  textFieldIfPresent(root, "refId", document.refId);
  textFieldIfPresent(root, "subject", document.subject);
  root.close();
  endJsonBody(out);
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
