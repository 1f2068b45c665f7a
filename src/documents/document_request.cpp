// The POST the three document calls share.
#include "documents/document_request.h"

#include <utility>

namespace vqx::documents {

// Takes the body by value and moves it on, so the request text is not copied again; the resource
// may already carry a query, as registration's "?intent=editAccess" does.
ServiceRequest documentPost(const char* host, const ServiceIdentity& identity,
                            std::string_view resource, SecretString body) {
  ServiceRequest request;
  request.method = HttpMethod::kPost;
  request.baseUrl = serviceUrl(host, ServicePath::kApiBase);
  request.resource = resource;
  request.body = std::move(body);
  request.identity = identity;
  return request;
}

}  // namespace vqx::documents
