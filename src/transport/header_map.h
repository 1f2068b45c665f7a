// Request and captured response headers: byte strings compared byte by byte. Request headers
// go on the wire in key order, so the map's order is part of what the service sees.
#pragma once

#include <map>
#include <string>

namespace vqx {

using HeaderMap = std::map<std::string, std::string>;

// Prefix of the entries that record which schemes a proxy offered in its challenges.
inline constexpr const char* kProxySchemeKeyPrefix = "QIX-Header-";

}  // namespace vqx
