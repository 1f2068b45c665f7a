// The POST the three document calls share.
#include "documents/document_request.h"

#include <utility>

#include "VantQixRestClient.h"
#include "transport/rest_handler.h"

namespace vqx::documents {

bool identityIsComplete(const char* host, const char* customerId, const char* domainId,
                        const char* authorization) {
  for (const char* text : {host, customerId, domainId, authorization}) {
    if (text == nullptr || text[0] == '\0') return false;
  }
  return true;
}

ServiceRequest documentPost(const char* host, const char* customerId, const char* domainId,
                            const char* authorization, const std::string& resource,
                            SecretString body, const std::string& sessionId) {
  ServiceRequest request;
  request.method = HttpMethod::kPost;
  request.baseUrl = serviceUrl(host, ServicePath::kApiBase);
  request.resource = resource;
  request.body = std::move(body);
  request.headers = standardHeaders(customerId, domainId, authorization, sessionId);
  return request;
}

}  // namespace vqx::documents
