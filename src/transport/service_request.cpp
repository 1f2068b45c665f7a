// The request skeleton of every service export: standard headers, the handler, one request,
// then the answer to the call's reader or to the caller's error record.
#include "transport/service_request.h"

#include <utility>

#include "VantQixRestClient.h"
#include "transport/rest_handler.h"

namespace vqx {

HeaderMap standardHeaders(const char* customerId, const char* domainId, const char* authorization,
                          const std::string& sessionId) {
  HeaderMap headers;
  headers["Accept"] = "application/json";
  headers["Content-Type"] = "application/json";
  headers["x-tolm-customer-id"] = customerId != nullptr ? customerId : "";
  headers["x-tolm-domain-id"] = domainId != nullptr ? domainId : "";
  headers["x-tolm-session-id"] = sessionId;
  headers["Authorization"] = authorization != nullptr ? authorization : "";
  headers["charsets"] = "utf-8";
  return headers;
}

namespace {

void runRequest(RestHandler& handler, const ServiceRequest& request, RestResponse& response) {
  handler.timeoutSeconds = kRequestTimeoutSeconds;
  handler.maxAnswerBytes = request.maxAnswerBytes;
  handler.setTlsOptionsFromConfig();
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
  if (!headersAreWireSafe(request.headers)) return VQX_E_INVALID_ARG;
  RestHandler handler(request.baseUrl);
  handler.setHeaders(std::move(request.headers));
  runRequest(handler, request, response);
  return VQX_OK;
}

}  // namespace vqx
