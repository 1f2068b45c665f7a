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

// The header that carries the call's session id, on every request.
inline constexpr char kSessionIdHeader[] = "x-tolm-session-id";

// Which of the headers every request carries a request starts from.
enum class HeaderSet {
  kSessionOnly,  // the session id alone: a request that carries no identity
  kGeneric,      // and "Accept", "Content-Type" "application/json", "charsets" "utf-8"
  kService,      // and the identity: customer, domain, "Authorization"
};

// The one writer of the headers every request carries, before its own. The identity is read
// for kService only; its values are taken as given (null as empty), and empty ones are not
// sent by libcurl.
HeaderMap requestHeaders(HeaderSet set, const std::string& sessionId,
                         const char* customerId = nullptr, const char* domainId = nullptr,
                         const char* authorization = nullptr);

}  // namespace vqx
