// getUserCapabilities: what the signed-in user may do, in general and on given documents.
#include "documents/user_capabilities.h"

#include <json/json.h>

#include <cstring>

#include "base/boundary.h"
#include "base/bounded_copy.h"
#include "base/json.h"
#include "base/json_members.h"
#include "base/json_writer.h"
#include "documents/document_request.h"

// The release rule of UserCapabilitiesView: the vector's storage comes from plain operator new,
// that is malloc; an over-aligned element type would take it from the aligned allocator.
static_assert(alignof(DocumentCapability) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
              "DocumentCapability must not be over-aligned");
static_assert(sizeof(UserCapabilities) == sizeof(UserCapabilitiesView),
              "UserCapabilitiesView must have the layout of UserCapabilities");

namespace vqx::documents {
namespace {

// One less than the field: at most 126 characters, a longer identifier is cut silently.
constexpr std::size_t kUuidCopySize = sizeof(DocumentCapability::documentUUID) - 1;

// One "documentCapabilities" entry (an object or null); false when its shape is refused.
bool readDocumentEntry(const Json::Value& entry, DocumentCapability& record) {
  std::memset(&record, 0, sizeof record);
  std::string uuid;
  if (readScalarAsText(findMember(entry, "documentUUID"), uuid) == JsonMember::kWrongShape) {
    return false;
  }
  boundedCopy(record.documentUUID, kUuidCopySize, uuid.c_str());
  const Json::Value* capabilities = findMember(entry, "capabilities");
  if (capabilities == nullptr) return true;
  // Iteration visits an array's elements or an object's member values; a scalar has none.
  std::string text;
  for (const Json::Value& element : *capabilities) {
    if (readScalarAsText(&element, text) == JsonMember::kWrongShape) return false;
    if (text == "canEditAccess") record.capabilities |= CAP_CAN_EDIT_ACCESS;
    if (text == "canDecrypt") record.capabilities |= CAP_CAN_DECRYPT;
  }
  return true;
}

int requestCapabilities(const char* host, const char* customerId, const char* domainId,
                        const char* authorization, VqxFlag isManaged, const char** documentUUIDs,
                        int32_t documentCount, UserCapabilities* result, RestErrorInfo* errorInfo) {
  const ServiceIdentity identity{customerId, domainId, authorization};
  if (!identityIsComplete(host, identity) || result == nullptr || errorInfo == nullptr ||
      (documentCount > 0 && documentUUIDs == nullptr)) {
    return VQX_E_INVALID_ARG;
  }
  return fetchAndRead(documentPost(host, identity, "getUserCapabilities",
                                   buildCapabilityRequest(isManaged, documentUUIDs, documentCount)),
                      kHttpOk, errorInfo,
                      [&](std::string_view body) { return readCapabilityAnswer(body, *result); });
}

}  // namespace

SecretString buildCapabilityRequest(VqxFlag isManaged, const char* const* documentUUIDs,
                                    int32_t documentCount) {
  SecretString out;
  out.reserve(64);
  JsonObjectWriter body(out);
  if (documentCount != 0) {
    body.name("documentUUIDs");
    appendTextList(out, documentUUIDs, documentCount);
  }
  // A JSON boolean here, unlike the "managed" text of the document JSON.
  body.boolean("isManaged", isManaged != 0);
  body.close();
  endJsonBody(out);
  return out;
}

int readCapabilityAnswer(std::string_view body, UserCapabilities& result) {
  result.generalFlags = 0;
  result.documentCapabilities.clear();

  Json::Value root;
  const Json::Value* answer = nullptr;
  if (!parseAnswer(body, root) || readObject(&root, answer) == JsonMember::kWrongShape) {
    return VQX_E_BAD_ANSWER;
  }
  const Json::Value* general = nullptr;
  if (readArray(findMember(answer, "generalCapabilities"), general) != JsonMember::kValue) {
    return VQX_E_BAD_ANSWER;
  }
  for (const Json::Value& element : *general) {
    const char* text = nullptr;
    if (readString(&element, text) != JsonMember::kValue) return VQX_E_BAD_ANSWER;
    if (std::strcmp(text, "canEncrypt") == 0) result.generalFlags |= CAP_CAN_ENCRYPT;
  }

  const Json::Value* documents = findMember(answer, "documentCapabilities");
  if (documents == nullptr) return VQX_OK;
  // An array in index order, an object by its member names in byte order; any other value
  // holds no entries.
  for (const Json::Value& entry : *documents) {
    if (!entry.isNull() && !entry.isObject()) return VQX_E_BAD_ANSWER;
    DocumentCapability record;
    if (!readDocumentEntry(entry, record)) return VQX_E_BAD_ANSWER;
    result.documentCapabilities.push_back(record);
  }
  return VQX_OK;
}

}  // namespace vqx::documents

extern "C" VQX_API int VQX_CALL getUserCapabilities(const char* host, const char* customerId,
                                                    const char* domainId, const char* authorization,
                                                    VqxFlag isManaged, const char** documentUUIDs,
                                                    int32_t documentCount, UserCapabilities* result,
                                                    RestErrorInfo* errorInfo) {
  return vqx::guardCall([&] {
    return vqx::documents::requestCapabilities(host, customerId, domainId, authorization, isManaged,
                                               documentUUIDs, documentCount, result, errorInfo);
  });
}
