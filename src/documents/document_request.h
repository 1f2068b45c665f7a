// The request the three document calls share: the standard header set under apiBasePath, one
// POST with a JSON body, and the session identifier kept for the error record.
#pragma once

#include <string>

#include "transport/rest_response.h"

namespace vqx::documents {

// The caller's identity texts: none may be null or empty.
bool identityIsComplete(const char* host, const char* customerId, const char* domainId,
                        const char* authorization);

struct DocumentCallResult {
  RestResponse response;
  std::string sessionId;  // the "x-tolm-session-id" the request carried
};

// POSTs `body` to buildBaseUrl(host) + apiBasePath + resource. VQX_OK with `result` filled,
// or VQX_E_INVALID_ARG when a header text would break the request lines (nothing sent).
int postServiceJson(const char* host, const char* customerId, const char* domainId,
                    const char* authorization, const std::string& resource, std::string body,
                    DocumentCallResult& result);

}  // namespace vqx::documents
