// getQIXCloudRestAPIStatus: one unauthenticated GET of the status path.
#include <utility>

#include "VantQixRestClient.h"
#include "base/boundary.h"
#include "transport/service_request.h"

namespace {

int checkServiceStatus(const char* host, RestErrorInfo* errorInfo) {
  if (host == nullptr || errorInfo == nullptr || host[0] == '\0') return VQX_E_INVALID_ARG;
  vqx::ServiceRequest request;
  request.baseUrl = vqx::serviceUrl(host, vqx::ServicePath::kStatus);
  // No header of the standard set: the check carries no identity and no session id, and so
  // its error record gets no request id.
  request.prelude = vqx::Prelude::kNone;
  // The body of the answer is not read.
  return vqx::fetchAndRead(std::move(request), vqx::kHttpOk, errorInfo,
                           [](std::string_view) { return VQX_OK; });
}

}  // namespace

extern "C" VQX_API int VQX_CALL getQIXCloudRestAPIStatus(const char* host,
                                                         RestErrorInfo* errorInfo) {
  return vqx::guardCall([&] { return checkServiceStatus(host, errorInfo); });
}
