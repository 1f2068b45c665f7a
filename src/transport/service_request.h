// The request skeleton every export shares: the prelude (standard headers, session id), a
// fresh handler held to the call's one deadline and the configured TLS options, one request,
// the handler gone; then the answer either goes to the call's reader or fills the caller's
// error record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "VantQixRestClient.h"
#include "base/deadline.h"
#include "base/secret_string.h"
#include "transport/error_info.h"
#include "transport/header_map.h"
#include "transport/rest_handler.h"
#include "transport/rest_response.h"
#include "transport/system_proxy.h"

namespace vqx {

constexpr int kHttpOk = 200;
constexpr int kHttpNoContent = 204;

enum class HttpMethod { kGet, kPost, kPut, kDelete };

// The configured path a service URL starts with after the host.
enum class ServicePath { kApiBase, kAuth, kRefresh, kStatus, kVersion };

// buildBaseUrl(host) followed by the configured text of `path`.
SecretString serviceUrl(const char* host, ServicePath path);

// The options of a transfer to `baseUrl` as the service configuration gives them (debug
// level, TLS checks, CA file), with the given limits, the request's copy of the proxy in
// force (the stored one, else `system` when it names one) and its TLS binding taken for that
// URL and proxy. Throws std::bad_alloc.
TransferOptions configuredTransfer(std::string_view baseUrl, Deadline deadline,
                                   std::size_t maxAnswerBytes = VQX_MAX_ANSWER_BYTES,
                                   const SystemProxy& system = SystemProxy());
// The same with the request's proxy copy already taken (sendServiceRequest, which looks the
// system's proxy up only when the caller's is not in force).
TransferOptions configuredTransfer(std::string_view baseUrl, Deadline deadline,
                                   std::size_t maxAnswerBytes, ProxyCopy&& proxy);

// Who a request speaks for: the texts of the standard header set, taken as given.
struct ServiceIdentity {
  const char* customerId = nullptr;
  const char* domainId = nullptr;
  const char* authorization = nullptr;
};

// True when the host, the customer id, the domain id and (with `withAuthorization`) the
// authorization are given and not empty.
bool identityIsComplete(const char* host, const ServiceIdentity& identity,
                        bool withAuthorization = true) noexcept;

// What a request sends before its own headers.
enum class Prelude {
  kStandard,   // the standard header set of `identity` and a fresh session id
  kSessionId,  // only the session id header, fresh: a request that carries no identity
  kNone,       // no header and no session id
};

struct ServiceRequest {
  HttpMethod method = HttpMethod::kGet;
  // Wiping from the export to libcurl: any part of a URL may carry a secret (a generic call's
  // query or path, the refresh request's token).
  SecretString baseUrl;
  SecretString resource;
  // The resource is a secret (the refresh token): the trace masks it wherever it shows.
  bool secretResource = false;
  SecretString body;
  Prelude prelude = Prelude::kStandard;
  ServiceIdentity identity;
  HeaderMap headers;
  // The call's two limits. The time is the whole call's, from the moment it is sent (before
  // anything waits): the system proxy's lookup, the CA file, every attempt and the repeat a
  // proxy may ask for all come out of its one deadline.
  std::chrono::milliseconds timeLimit = std::chrono::seconds(15);
  std::size_t maxAnswerBytes = VQX_MAX_ANSWER_BYTES;
};

// VQX_E_INVALID_ARG, before anything is sent, when the base URL is empty (a host of another
// scheme, see buildBaseUrl) or a header name or value would break the request's header lines
// (CR, LF, NUL; a name with ':'). Else VQX_OK with `response` filled.
// The headers move into the request's handler: once the check has passed, `request.headers`
// is left empty; everything else in `request` stays as it was. Throws what RestHandler throws
// (no easy handle, no memory).
int sendServiceRequest(ServiceRequest&& request, RestResponse& response);

// Puts the headers of the request's prelude into `request.headers` (drawing its session id)
// and returns the request id of its error record: the session id, empty without one.
std::string writePrelude(ServiceRequest& request);

// Sends `request` after its prelude (its headers move into the handler). An answer with
// `expectedStatus`: returns read(body) with the body as a std::string_view. Any other
// outcome fills errorInfo, with the session id as its request id (none without a session id),
// and returns VQX_E_HTTP or VQX_E_TRANSFER. A header that would break the request gives
// VQX_E_INVALID_ARG with nothing sent or written.
template <typename Reader>
int fetchAndRead(ServiceRequest&& request, int expectedStatus, RestErrorInfo* errorInfo,
                 Reader&& read) {
  const std::string requestId = writePrelude(request);
  RestResponse response;
  const int sent = sendServiceRequest(std::move(request), response);
  if (sent != VQX_OK) return sent;
  if (!response.completed || response.code != expectedStatus) {
    return fillErrorInfo(response, requestId.empty() ? nullptr : requestId.c_str(), errorInfo);
  }
  return read(std::string_view(response.body.data(), response.body.size()));
}

}  // namespace vqx
