// genericRestCall: a request of the caller's own choosing (method, whole URL, header lines,
// body) through the library's transport, TLS options, proxy, time limit and User-Agent. The
// pieces below are free functions so that they can be checked without a network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/caller_blocks.h"
#include "transport/header_map.h"
#include "transport/rest_response.h"
#include "transport/service_request.h"

namespace vqx::generic {

// "POST", "PUT", "GET" or "DELETE" in any mix of case. False for anything else (also null).
bool parseGenericMethod(const char* method, HttpMethod& out) noexcept;

// The request headers: "Accept" and "Content-Type" "application/json", "charsets" "utf-8",
// "x-tolm-session-id" = sessionId, then each caller line of a null-terminated array, split
// at its first colon, name and value trimmed of blanks and tabs. A line sets the entry of its
// name (byte-wise, so "accept" sits beside "Accept"); a later line wins; a line without a
// colon is skipped. VQX_E_INVALID_ARG when a name or value holds CR or LF or a name is empty:
// such a line would add header lines of its own or break the request.
int buildGenericHeaders(const char* const* lines, const std::string& sessionId, HeaderMap& headers);

// Hands a response to the caller. A completed answer of 200 or more other than 204 writes
// *status and, when responseBody is not null, *responseBody: a block of body length + 1
// bytes holding the body up to its first NUL (null when the block cannot be had). Returns
// VQX_OK for 200 and 204, VQX_E_HTTP for any other answer, VQX_E_TRANSFER (nothing
// written) when no answer came.
int deliverGenericResponse(const RestResponse& response, int32_t* status, char** responseBody,
                           CallerBlocks& blocks = runtimeCallerBlocks()) noexcept;

}  // namespace vqx::generic
