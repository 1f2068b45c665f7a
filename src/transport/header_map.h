// Request headers: byte strings compared byte by byte. They go on the wire in key order, so
// the map's order is part of what the service sees. Values may be credentials
// ("Authorization", a caller's own header), so they are secret strings. The default sets and
// the one check of header texts live here.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/secret_string.h"

namespace vqx {

using HeaderMap = std::map<std::string, SecretString>;

// True when a value holds no CR, LF or NUL: such a byte would let outside text add lines to
// the request.
bool headerValueIsWireSafe(std::string_view value) noexcept;
// The same for a name, which must also be non-empty and hold no ':'.
bool headerNameIsWireSafe(std::string_view name) noexcept;
// Every name and value of `headers` is wire safe.
bool headersAreWireSafe(const HeaderMap& headers) noexcept;

// The standard header set of a service request. Values are taken as given (null as empty);
// empty ones are not sent by libcurl.
HeaderMap standardHeaders(const char* customerId, const char* domainId, const char* authorization,
                          const std::string& sessionId);

// The set a generic call's own header lines are laid over: "Accept" and "Content-Type"
// "application/json", "charsets" "utf-8", "x-tolm-session-id" = sessionId.
HeaderMap genericCallHeaders(const std::string& sessionId);

}  // namespace vqx
