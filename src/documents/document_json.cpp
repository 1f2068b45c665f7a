// The document JSON: field rules of DocumentInfo and the required-field check.
#include "documents/document_json.h"

#include <json/json.h>

#include <cstddef>
#include <cstring>

#include "documents/json_text.h"

namespace vqx::documents {
namespace {

template <std::size_t Width>
std::size_t fieldLength(const char (&field)[Width]) {
  const void* end = std::memchr(field, '\0', Width);
  return end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - field) : Width;
}

template <std::size_t Width>
Json::Value fieldValue(const char (&field)[Width]) {
  return Json::Value(field, field + fieldLength(field));
}

template <std::size_t Width>
void addIfPresent(Json::Value& object, const char* name, const char (&field)[Width]) {
  if (field[0] != '\0') object[name] = fieldValue(field);
}

}  // namespace

std::string buildDocumentJson(const DocumentInfo& document) {
  Json::Value root(Json::objectValue);
  root["docHeader"] = fieldValue(document.docHeader);
  root["filename"] = fieldValue(document.filename);
  root["location"] = fieldValue(document.location);
  addIfPresent(root, "clientPublicKey", document.clientPublicKey);

  Json::Value device(Json::objectValue);
  device["uuid"] = fieldValue(document.uuid);
  device["name"] = fieldValue(document.name);
  // The service takes the text "true" or "false" here, not a JSON boolean.
  device["managed"] = document.managed != 0 ? "true" : "false";
  device["clientVersion"] = fieldValue(document.clientVersion);
  device["os"] = fieldValue(document.os);
  device["osVersion"] = fieldValue(document.osVersion);
  device["type"] = fieldValue(document.type);
  device["make"] = fieldValue(document.make);
  root["deviceInfo"] = device;

  addIfPresent(root, "ownerEmailAddress", document.ownerEmailAddress);
  addIfPresent(root, "refId", document.refId);
  addIfPresent(root, "subject", document.subject);
  addIfPresent(root, "documentType", document.documentType);
  addIfPresent(root, "date", document.date);
  // A non-zero count always sends the member, as null when no text is left (negative count,
  // only null entries).
  if (document.recipientCount != 0) {
    root["recipients"] = textList(document.recipients, document.recipientCount);
  }
  return writeCompactJson(root);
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
