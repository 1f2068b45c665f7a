// The request half shared by the settings and version exports: one GET, the error record on
// any answer but HTTP 200, the reader on that one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "VantQixRestClient.h"
#include "transport/error_info.h"
#include "transport/rest_response.h"
#include "transport/service_request.h"

namespace vqx::settings {

inline constexpr int kSettingsSuccessStatus = 200;

// The whole URL of the versioned settings query. It never uses the configured API path, and
// nothing in it is escaped: the version is digits and the switches are fixed words.
std::string versionedSettingsUrl(const char* host, int32_t version, bool email, bool agentless,
                                 bool versionOverride);

// Sends `request` (its headers move into the handler). HTTP 200: returns read(body). Any other
// outcome fills errorInfo with `sessionId` as its request id and returns VQX_E_HTTP or
// VQX_E_TRANSFER; a header that would break the request gives VQX_E_INVALID_ARG with nothing sent
// or written.
template <typename Reader>
int fetchAndRead(ServiceRequest&& request, const std::string& sessionId, RestErrorInfo* errorInfo,
                 Reader&& read) {
  RestResponse response;
  const int sent = sendServiceRequest(std::move(request), response);
  if (sent != VQX_OK) return sent;
  if (!response.completed || response.code != kSettingsSuccessStatus) {
    return fillErrorInfo(response, sessionId.c_str(), errorInfo);
  }
  return read(response.body);
}

}  // namespace vqx::settings
