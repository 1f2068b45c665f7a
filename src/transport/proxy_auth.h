// What the library does around libcurl's proxy handshakes: it records which schemes a
// proxy offered, repeats a refused request once when Negotiate is in play, and turns a final
// refusal into the code 67 report.
#pragma once

#include <cstdint>
#include <string>

#include "transport/header_map.h"
#include "transport/rest_response.h"

namespace vqx {

// Adds the "QIX-Header-" entry that one Proxy-Authenticate value calls for, if any.
void addProxyChallengeEntries(const std::string& value, HeaderMap& headers);

enum class ProxyAuthDecision { kEnd, kRepeat };

// After a failed attempt through a proxy (not a timeout). kRepeat clears the response for the
// next attempt; kEnd leaves it final, rewritten to code 67 and the proxy's status line when
// the proxy refused authentication.
ProxyAuthDecision decideProxyAuthRepeat(int32_t activeProxyFlags, bool alreadyRepeated,
                                        RestResponse& response);

}  // namespace vqx
