// The request the three document calls share: the standard header set under apiBasePath and
// one POST with a JSON body.
#pragma once

#include <string>

#include "transport/service_request.h"

namespace vqx::documents {

// The caller's identity texts: none may be null or empty.
bool identityIsComplete(const char* host, const char* customerId, const char* domainId,
                        const char* authorization);

// A POST of `body` to buildBaseUrl(host) + apiBasePath + resource with the standard headers,
// `sessionId` as "x-tolm-session-id".
ServiceRequest documentPost(const char* host, const char* customerId, const char* domainId,
                            const char* authorization, const std::string& resource,
                            SecretString body, const std::string& sessionId);

}  // namespace vqx::documents
