// registerDocument: tells the service about a document the client has just protected.
#include "VantQixRestClient.h"
#include "base/boundary.h"
#include "documents/document_json.h"
#include "documents/document_request.h"

namespace vqx::documents {
namespace {

int registerWithService(const char* host, const char* customerId, const char* domainId,
                        const char* authorization, const DocumentInfo* document,
                        RestErrorInfo* errorInfo) {
  const ServiceIdentity identity{customerId, domainId, authorization};
  if (!identityIsComplete(host, identity) || document == nullptr || errorInfo == nullptr ||
      !documentIsComplete(*document)) {
    return VQX_E_INVALID_ARG;
  }
  std::string resource = "registerDocument";
  if (document->editAccess != 0) resource += "?intent=editAccess";

  // The service confirms a registration with "no content"; every other status, 200 included,
  // means it did not take it. The body of a 204 is not read.
  return fetchAndRead(documentPost(host, identity, resource, buildDocumentJson(*document)),
                      kHttpNoContent, errorInfo, [](std::string_view) { return VQX_OK; });
}

}  // namespace
}  // namespace vqx::documents

extern "C" VQX_API int VQX_CALL registerDocument(const char* host, const char* customerId,
                                                 const char* domainId, const char* authorization,
                                                 const DocumentInfo* document,
                                                 RestErrorInfo* errorInfo) {
  return vqx::guardCall([&] {
    return vqx::documents::registerWithService(host, customerId, domainId, authorization, document,
                                               errorInfo);
  });
}
