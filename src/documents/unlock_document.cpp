// unlockDocument: fetches the key text, permissions and offline policy of a protected document.
// The key text is key material: the copies this file makes are wiped before they are released.
#include "documents/unlock_document.h"

#include <json/json.h>

#include "base/boundary.h"
#include "base/bounded_copy.h"
#include "documents/document_json.h"
#include "documents/document_request.h"
#include "documents/json_text.h"

namespace vqx::documents {
namespace {

// Writes straight into the caller's record as it goes, with no rollback. All lookups share one
// wrongShape flag that is never reset, so it is tested before each value is stored.
int readParsedAnswer(const Json::Value& root, DocumentPermissions& permissions) {
  bool wrongShape = false;
  const Json::Value* keyValue = findMemberOrWrongShape(root, "fek", &wrongShape);
  if (wrongShape) return VQX_E_BAD_ANSWER;
  SecretString key;
  if (!readText(keyValue, &key)) return VQX_E_BAD_ANSWER;
  // readText has refused a key with a NUL inside, so c_str() gives the whole text.
  if (boundedCopy(permissions.fek, sizeof permissions.fek, key.c_str()) == VQX_E_TOO_LONG) {
    return VQX_E_TOO_LONG;
  }

  // No check is needed here: the "fek" lookup has already shown that root is an object or null. A
  // wrong shape of the value itself shows up at the first flag lookup below.
  const Json::Value* applied = findMemberOrWrongShape(root, "appliedPermission", &wrongShape);
  // Table order is write order: a refused "edit" leaves copyPaste and print set, save and saveAs
  // untouched.
  const struct {
    const char* name;
    VqxFlag* field;
  } flags[] = {{"copyPaste", &permissions.copyPaste},
               {"print", &permissions.print},
               {"edit", &permissions.edit},
               {"save", &permissions.save},
               {"saveAs", &permissions.saveAs}};
  // A missing permission, or a missing "appliedPermission" as a whole, reaches readFlag as nullptr
  // and is written as 0, so absence never grants anything.
  for (const auto& flag : flags) {
    const Json::Value* value =
        applied != nullptr ? findMemberOrWrongShape(*applied, flag.name, &wrongShape) : nullptr;
    // wrongShape comes first because the lookup then also returns nullptr, which readFlag would
    // take for a missing value and store as 0.
    if (wrongShape || !readFlag(value, flag.field)) return VQX_E_BAD_ANSWER;
  }

  const Json::Value* offline = findMemberOrWrongShape(root, "offlinePolicy", &wrongShape);
  const Json::Value* allowOffline =
      offline != nullptr ? findMemberOrWrongShape(*offline, "allowOffline", &wrongShape) : nullptr;
  if (wrongShape || !readFlag(allowOffline, &permissions.allowOffline)) return VQX_E_BAD_ANSWER;
  const Json::Value* expiry =
      offline != nullptr ? findMemberOrWrongShape(*offline, "expiry", &wrongShape) : nullptr;
  // An expiry of 3000000000 exceeds int32 and is refused here, with allowOffline already written.
  if (wrongShape || !readInt32(expiry, &permissions.expiry)) return VQX_E_BAD_ANSWER;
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

// Keeps root alive for the whole read, since the lookups return pointers into it.
int readUnlockAnswer(std::string_view body, DocumentPermissions& permissions) {
  // The parsed document holds the key text: its strings are wiped when it goes.
  SecretJson root;
  if (!parseNonJsonAsEmpty(body, root.root())) return VQX_E_BAD_ANSWER;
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
