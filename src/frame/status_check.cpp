// getQIXCloudRestAPIStatus: one unauthenticated GET of the status path.
#include <utility>

#include "VantQixRestClient.h"
#include "base/boundary.h"
#include "base/library_state.h"
#include "transport/error_info.h"
#include "transport/rest_handler.h"
#include "transport/service_request.h"

namespace {

constexpr int kStatusOk = 200;

int checkServiceStatus(const char* host, RestErrorInfo* errorInfo) {
  if (host == nullptr || errorInfo == nullptr || host[0] == '\0') return VQX_E_INVALID_ARG;
  vqx::ServiceRequest request;
  // No header of the standard set: the check carries no identity and no session id.
  request.baseUrl = vqx::buildBaseUrl(host) + vqx::config().statusPath;
  vqx::RestResponse response;
  const int sent = vqx::sendServiceRequest(std::move(request), response);
  if (sent != VQX_OK) return sent;
  if (response.completed && response.code == kStatusOk) return VQX_OK;
  return vqx::fillErrorInfo(response, nullptr, errorInfo);
}

}  // namespace

extern "C" VQX_API int VQX_CALL getQIXCloudRestAPIStatus(const char* host,
                                                         RestErrorInfo* errorInfo) {
  return vqx::guardCall([&] { return checkServiceStatus(host, errorInfo); });
}
