// The request skeleton every export shares: standard headers, a fresh handler with the
// 15-second limit and the configured TLS options, one request, the handler gone.
#pragma once

#include <cstdint>
#include <string>

#include "transport/header_map.h"
#include "transport/rest_response.h"

namespace vqx {

constexpr uint32_t kRequestTimeoutSeconds = 15;

enum class HttpMethod { kGet, kPost, kPut, kDelete };

// The standard header set. Values are taken as given; empty ones are not sent by libcurl.
HeaderMap standardHeaders(const char* customerId, const char* domainId, const char* authorization,
                          const std::string& sessionId);

struct ServiceRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string baseUrl;
  std::string resource;
  std::string body;
  HeaderMap headers;
};

// VQX_E_INVALID_ARG, before anything is sent, when a header name or value would break the
// request's header lines (CR, LF, NUL; a name with ':'). Else VQX_OK with `response` filled.
// Throws what RestHandler throws (no easy handle, no memory).
int sendServiceRequest(const ServiceRequest& request, RestResponse& response);
// The same, with the headers moved into the request's handler instead of copied: once the
// check has passed, `request.headers` is left empty and the handler wipes the values when it
// goes. Everything else in `request` stays as it was.
int sendServiceRequest(ServiceRequest&& request, RestResponse& response);

}  // namespace vqx
