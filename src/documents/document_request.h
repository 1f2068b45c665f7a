// The request the three document calls share: the standard header set under apiBasePath and
// one POST with a JSON body.
#pragma once

#include <string_view>

#include "transport/service_request.h"

namespace vqx::documents {

// A POST of `body` to the configured API path of `host` + resource, speaking for `identity`.
ServiceRequest documentPost(const char* host, const ServiceIdentity& identity,
                            std::string_view resource, SecretString body);

}  // namespace vqx::documents
