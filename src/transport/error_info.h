// The caller's error record: the parser of the service's error body and the failure path that
// every request export runs.
#pragma once

#include <string>

#include "VantQixRestClient.h"
#include "transport/rest_response.h"

namespace vqx {

// Fills `error` from the service's JSON error body, with what was read before a syntax error
// or the parser's depth limit; members absent or of another type read as -1 or empty.
// VQX_E_INVALID_ARG for a null or empty body (nothing written); VQX_E_TOO_LONG when "message"
// was cut.
int parseApiError(const char* body, ApiError* error);

// The transfer-failure half of fillErrorInfo: the code and, for a refused proxy
// authentication (67), 407 with the schemes the proxy offered and its Basic realm.
void fillTransferError(const RestResponse& response, RestErrorInfo* info);

// Fills `info` for a response that is not the call's success status and returns
// VQX_E_HTTP (an HTTP answer came) or VQX_E_TRANSFER. requestId may be null.
int fillErrorInfo(const RestResponse& response, const char* requestId, RestErrorInfo* info);

}  // namespace vqx
