// getClientSettings and getClientSettingsWithVersion: one authenticated GET each; the answer
// goes to the readers of settings_readers.cpp.
#include <utility>

#include "VantQixRestClient.h"
#include "base/boundary.h"
#include "settings/settings_readers.h"
#include "settings/versioned_settings_url.h"
#include "transport/rest_handler.h"
#include "transport/service_request.h"

namespace vqx::settings {
namespace {

// Each export runs its worker inside guardCall. The worker checks its arguments, builds a
// ServiceRequest and hands it to fetchAndRead with a lambda around the matching reader, whose
// status becomes the result once a body is read. The two workers differ in how the URL is made and
// in which reader fills the record. Bad arguments return before any request is built, so settings
// and errorInfo are then left as they were.
int clientSettings(const char* host, const char* customerId, const char* domainId,
                   const char* authorization, ClientSettings* settings, RestErrorInfo* errorInfo) {
  const ServiceIdentity identity{customerId, domainId, authorization};
  // The readers clear the record with memset and do not test the pointer, so a null settings has
  // to be stopped here, before anything is fetched.
  if (!identityIsComplete(host, identity) || settings == nullptr || errorInfo == nullptr) {
    return VQX_E_INVALID_ARG;
  }
  ServiceRequest request;
  request.baseUrl = serviceUrl(host, ServicePath::kApiBase);
  request.resource = "clientSettings";
  request.identity = identity;
  return fetchAndRead(std::move(request), kHttpOk, errorInfo,
                      [&](std::string_view body) { return readClientSettings(body, settings); });
}

int versionedClientSettings(const char* host, const char* customerId, const char* domainId,
                            const char* authorization, int32_t version, bool email, bool agentless,
                            bool versionOverride, ClientSettings* settings,
                            RestErrorInfo* errorInfo) {
  const ServiceIdentity identity{customerId, domainId, authorization};
  if (!identityIsComplete(host, identity) || settings == nullptr || errorInfo == nullptr) {
    return VQX_E_INVALID_ARG;
  }
  ServiceRequest request;
  // This URL already holds the whole path and the query, so resource stays unset, unlike in
  // clientSettings, where it names what to fetch below the API base.
  request.baseUrl = versionedSettingsUrl(host, version, email, agentless, versionOverride);
  request.identity = identity;
  return fetchAndRead(std::move(request), kHttpOk, errorInfo, [&](std::string_view body) {
    return readVersionedClientSettings(body, settings);
  });
}

}  // namespace

}  // namespace vqx::settings

extern "C" VQX_API int VQX_CALL getClientSettings(const char* host, const char* customerId,
                                                  const char* domainId, const char* authorization,
                                                  ClientSettings* settings,
                                                  RestErrorInfo* errorInfo) {
  return vqx::guardCall([&] {
    return vqx::settings::clientSettings(host, customerId, domainId, authorization, settings,
                                         errorInfo);
  });
}

extern "C" VQX_API int VQX_CALL getClientSettingsWithVersion(
    const char* host, const char* customerId, const char* domainId, const char* authorization,
    int32_t version, VqxFlag email, VqxFlag agentless, VqxFlag versionOverride,
    ClientSettings* settings, RestErrorInfo* errorInfo) {
  return vqx::guardCall([&] {
    // Any non-zero flag counts as true; the comparison turns the C interface's flags into the
    // bools that choose the words in the URL.
    return vqx::settings::versionedClientSettings(host, customerId, domainId, authorization,
                                                  version, email != 0, agentless != 0,
                                                  versionOverride != 0, settings, errorInfo);
  });
}
