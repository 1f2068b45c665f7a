// The header sets and the check of header texts.
#include "transport/header_map.h"

#include <cstring>

namespace vqx {
namespace {

// True when `text` holds one of the `count` bytes of `set`. One memchr per byte of the set
// scans a long value (a token) many bytes at a time.
bool containsAnyOf(std::string_view text, const char* set, std::size_t count) noexcept {
  if (text.empty()) return false;  // an empty view may have no data pointer at all
  for (std::size_t i = 0; i < count; ++i) {
    if (std::memchr(text.data(), set[i], text.size()) != nullptr) return true;
  }
  return false;
}

}  // namespace

bool headerValueIsWireSafe(std::string_view value) noexcept {
  return !containsAnyOf(value, "\r\n\0", 3);
}

bool headerNameIsWireSafe(std::string_view name) noexcept {
  return !name.empty() && !containsAnyOf(name, "\r\n\0:", 4);
}

bool headersAreWireSafe(const HeaderMap& headers) noexcept {
  for (const auto& [name, value] : headers) {
    if (!headerNameIsWireSafe(name) || !headerValueIsWireSafe(value)) return false;
  }
  return true;
}

HeaderMap requestHeaders(HeaderSet set, const std::string& sessionId, const char* customerId,
                         const char* domainId, const char* authorization) {
  HeaderMap headers;
  headers[kSessionIdHeader] = sessionId;
  if (set == HeaderSet::kSessionOnly) return headers;
  headers["Accept"] = "application/json";
  headers["Content-Type"] = "application/json";
  headers["charsets"] = "utf-8";
  if (set == HeaderSet::kGeneric) return headers;
  headers["x-tolm-customer-id"] = customerId != nullptr ? customerId : "";
  headers["x-tolm-domain-id"] = domainId != nullptr ? domainId : "";
  headers["Authorization"] = authorization != nullptr ? authorization : "";
  return headers;
}

}  // namespace vqx
