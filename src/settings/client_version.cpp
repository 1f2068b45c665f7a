// getClientVersion: the client details under the version path. The request carries no
// identity, only a fresh session id, so it works before anyone has signed in.
#include <utility>

#include "VantQixRestClient.h"
#include "base/boundary.h"
#include "settings/settings_readers.h"
#include "transport/rest_handler.h"
#include "transport/service_request.h"

namespace vqx::settings {
namespace {

int clientVersion(const char* host, ClientVersion* version, RestErrorInfo* errorInfo) {
  if (host == nullptr || host[0] == '\0' || version == nullptr || errorInfo == nullptr) {
    return VQX_E_INVALID_ARG;
  }
  ServiceRequest request;
  request.baseUrl = serviceUrl(host, ServicePath::kVersion);
  request.resource = "clientDetails";
  request.prelude = Prelude::kSessionId;
  return fetchAndRead(std::move(request), kHttpOk, errorInfo,
                      [&](std::string_view body) { return readClientVersion(body, version); });
}

}  // namespace

}  // namespace vqx::settings

extern "C" VQX_API int VQX_CALL getClientVersion(const char* host, ClientVersion* version,
                                                 RestErrorInfo* errorInfo) {
  return vqx::guardCall([&] { return vqx::settings::clientVersion(host, version, errorInfo); });
}
