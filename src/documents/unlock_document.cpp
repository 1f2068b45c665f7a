// unlockDocument: fetches the key text, permissions and offline policy of a protected document.
// The key text is key material: the copies this file makes are wiped before they are released.
#include "documents/unlock_document.h"

#include <json/json.h>

#include "base/boundary.h"
#include "base/bounded_copy.h"
#include "base/json.h"
#include "base/json_members.h"
#include "documents/document_json.h"
#include "documents/document_request.h"

namespace vqx::documents {
namespace {

// A flag of one of the answer's objects: absent or null read as false.
bool readFlagInto(const Json::Value* object, const char* name, VqxFlag& field) {
  bool on = false;
  if (readFlag(findMember(object, name), on) == JsonMember::kWrongShape) return false;
  field = on ? 1 : 0;
  return true;
}

int readParsedAnswer(const Json::Value& root, DocumentPermissions& permissions) {
  // A body that was no JSON is null: every member below is absent.
  const Json::Value* answer = nullptr;
  if (readObject(&root, answer) == JsonMember::kWrongShape) return VQX_E_BAD_ANSWER;
  SecretString key;
  if (readScalarAsText(findMember(answer, "fek"), key) == JsonMember::kWrongShape) {
    return VQX_E_BAD_ANSWER;
  }
  if (boundedCopy(permissions.fek, sizeof permissions.fek, key.c_str()) == VQX_E_TOO_LONG) {
    return VQX_E_TOO_LONG;
  }

  const Json::Value* applied = nullptr;
  if (readObject(findMember(answer, "appliedPermission"), applied) == JsonMember::kWrongShape) {
    return VQX_E_BAD_ANSWER;
  }
  const struct {
    const char* name;
    VqxFlag* field;
  } flags[] = {{"copyPaste", &permissions.copyPaste},
               {"print", &permissions.print},
               {"edit", &permissions.edit},
               {"save", &permissions.save},
               {"saveAs", &permissions.saveAs}};
  for (const auto& flag : flags) {
    if (!readFlagInto(applied, flag.name, *flag.field)) return VQX_E_BAD_ANSWER;
  }

  const Json::Value* offline = nullptr;
  if (readObject(findMember(answer, "offlinePolicy"), offline) == JsonMember::kWrongShape ||
      !readFlagInto(offline, "allowOffline", permissions.allowOffline)) {
    return VQX_E_BAD_ANSWER;
  }
  int32_t expiry = 0;  // absent or null
  if (readInt32(findMember(offline, "expiry"), expiry) == JsonMember::kWrongShape) {
    return VQX_E_BAD_ANSWER;
  }
  permissions.expiry = expiry;
  return VQX_OK;
}

// The null test on document must stay ahead of documentIsComplete, which dereferences it.
int unlockWithService(const char* host, const char* customerId, const char* domainId,
                      const char* authorization, const DocumentInfo* document,
                      DocumentPermissions* permissions, RestErrorInfo* errorInfo) {
  const ServiceIdentity identity{customerId, domainId, authorization};
  if (!identityIsComplete(host, identity) || document == nullptr || permissions == nullptr ||
      errorInfo == nullptr || !documentIsComplete(*document)) {
    return VQX_E_INVALID_ARG;
  }
  // editAccess is a registration intent; the unlock request never carries it.
  return fetchAndRead(documentPost(host, identity, "unlockDocument", buildDocumentJson(*document)),
                      kHttpOk, errorInfo,
                      [&](std::string_view body) { return readUnlockAnswer(body, *permissions); });
}

}  // namespace

int readUnlockAnswer(std::string_view body, DocumentPermissions& permissions) {
  // The parsed document holds the key text: its strings are wiped when it goes.
  SecretJson root;
  if (!parseAnswer(body, root.root())) return VQX_E_BAD_ANSWER;
  return readParsedAnswer(root.root(), permissions);
}

}  // namespace vqx::documents

extern "C" VQX_API int VQX_CALL unlockDocument(const char* host, const char* customerId,
                                               const char* domainId, const char* authorization,
                                               const DocumentInfo* document,
                                               DocumentPermissions* permissions,
                                               RestErrorInfo* errorInfo) {
  return vqx::guardCall([&] {
    return vqx::documents::unlockWithService(host, customerId, domainId, authorization, document,
                                             permissions, errorInfo);
  });
}
