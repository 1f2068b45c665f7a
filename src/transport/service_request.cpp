// The request skeleton of every service export: standard headers, the handler, one request,
// then the answer to the call's reader or to the caller's error record.
#include "transport/service_request.h"

#include <utility>

#include "VantQixRestClient.h"
#include "transport/progress_hook.h"
#include "transport/rest_handler.h"
#include "transport/service_config.h"

namespace vqx {

SecretString serviceUrl(const char* host, ServicePath path) {
  const ServiceConfig& config = serviceConfig();
  const char* text = config.apiBasePath;
  switch (path) {
    case ServicePath::kApiBase:
      break;
    case ServicePath::kAuth:
      text = config.authPath;
      break;
    case ServicePath::kRefresh:
      text = config.refreshPath;
      break;
    case ServicePath::kStatus:
      text = config.statusPath;
      break;
    case ServicePath::kVersion:
      text = config.versionPath;
      break;
  }
  SecretString url = buildBaseUrl(host);
  // No path behind a host that was refused: the request then stops at its empty URL.
  if (!url.empty()) url.append(text);
  return url;
}

TransferOptions configuredTransfer(std::string_view baseUrl, Deadline deadline,
                                   std::size_t maxAnswerBytes, const SystemProxy& system) {
  ProxyCopy proxy;
  proxy.take(system);
  return configuredTransfer(baseUrl, deadline, maxAnswerBytes, std::move(proxy));
}

TransferOptions configuredTransfer(std::string_view baseUrl, Deadline deadline,
                                   std::size_t maxAnswerBytes, ProxyCopy&& proxy) {
  TransferOptions options;
  options.trace = traceEnabled();
  options.deadline = deadline;
  options.maxAnswerBytes = maxAnswerBytes;
  options.progress = threadProgressHook();
  options.proxy = std::move(proxy);
  const ProxyRoute route = options.proxy.route();
  // A plain-HTTP origin makes no TLS connection unless its proxy is an https:// one.
  if (isPlainHttpUrl(baseUrl) && !route.tlsToProxy()) {
    options.tls.takePlain(route);
  } else {
    // The system's stores may be waited for only as long as leaves an attempt its time.
    options.tls.take(tlsVerifyEnabled(), serviceConfig().caFilePath, systemTrustEnabled(), route,
                     deadline.earlier(kLeastAttemptTime));
  }
  return options;
}

bool identityIsComplete(const char* host, const ServiceIdentity& identity,
                        bool withAuthorization) noexcept {
  const auto given = [](const char* text) { return text != nullptr && text[0] != '\0'; };
  return given(host) && given(identity.customerId) && given(identity.domainId) &&
         (!withAuthorization || given(identity.authorization));
}

std::string writePrelude(ServiceRequest& request) {
  if (request.prelude == Prelude::kNone) return std::string();
  std::string sessionId = freshSessionId();
  const ServiceIdentity& identity = request.identity;
  request.headers = request.prelude == Prelude::kStandard
                        ? requestHeaders(HeaderSet::kService, sessionId, identity.customerId,
                                         identity.domainId, identity.authorization)
                        : requestHeaders(HeaderSet::kSessionOnly, sessionId);
  return sessionId;
}

namespace {

// Resource and body are passed as views into the request, which must therefore outlive the call.
// GET and DELETE ignore request.body.
void runRequest(RestHandler& handler, const ServiceRequest& request, RestResponse& response) {
  switch (request.method) {
    case HttpMethod::kGet:
      response = handler.httpGet(request.resource);
      break;
    case HttpMethod::kPost:
      response = handler.httpPost(request.resource, request.body);
      break;
    case HttpMethod::kPut:
      response = handler.httpPut(request.resource, request.body);
      break;
    case HttpMethod::kDelete:
      response = handler.httpDelete(request.resource);
      break;
  }
}

}  // namespace

int sendServiceRequest(ServiceRequest&& request, RestResponse& response) {
  if (request.baseUrl.empty() || !headersAreWireSafe(request.headers)) return VQX_E_INVALID_ARG;
  const Deadline deadline = Deadline::after(request.timeLimit);
  const std::string_view baseUrl(request.baseUrl.data(), request.baseUrl.size());
  ProxyCopy proxy;
  proxy.take();
  // The system's proxy only where the caller's is not in force: a configuration script that
  // fails must not fail a call that would not go through it.
  if (!proxy.inForce() && systemProxyEnabled()) {
    const SystemProxy system = systemProxyFor(baseUrl, deadline);
    // A proxy the system names and that cannot be used is a failed transfer, never a silent
    // direct call; so is a configuration script that gives no answer in time.
    if (!system.failure.empty()) {
      response = RestResponse();
      response.code = system.timedOut ? CURLE_OPERATION_TIMEDOUT : CURLE_COULDNT_RESOLVE_PROXY;
      response.body.assign(system.failure);
      return VQX_OK;
    }
    proxy.take(system);
  }
  RestHandler handler(request.baseUrl, configuredTransfer(baseUrl, deadline, request.maxAnswerBytes,
                                                          std::move(proxy)));
  handler.setHeaders(std::move(request.headers));
  if (request.secretResource) handler.maskInTrace(request.resource);
  runRequest(handler, request, response);
  return VQX_OK;
}

}  // namespace vqx
