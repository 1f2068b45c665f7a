// What the library does around libcurl's proxy handshakes: it reads what a proxy answered to
// CONNECT (status, offered schemes, Basic realm), repeats a refused request once when
// Negotiate is in play, and turns a final refusal into the code 67 report.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string_view>

#include "transport/rest_response.h"

namespace vqx {

// Adds what one "Proxy-Authenticate" value (stripped of surrounding white space) offers:
// exactly the scheme name Negotiate or NTLM (any case) adds its bit; a value holding "Basic "
// and "realm=" (any case) adds PROXY_AUTH_BASIC and the text after "realm=" as the realm.
// Challenges with data after the scheme name (mid-handshake) and Basic without a realm add
// nothing.
void noteProxyChallenge(std::string_view value, ProxyAnswer& answer);

// Reads the proxy's answer to the CONNECTs of the attempt that just ended on `handle`: its
// status and the "Proxy-Authenticate" lines of every CONNECT answer of the transfer.
// `lastStatusLine` is the last status line the attempt received; when the proxy refused the
// tunnel nothing came after its answer, so that line is the proxy's.
void readProxyAnswer(CURL* handle, std::string_view lastStatusLine, ProxyAnswer& answer);

enum class ProxyAuthDecision { kEnd, kRepeat };

// After a failed attempt through a proxy (not a timeout). kRepeat clears the response for the
// next attempt; kEnd leaves it final, rewritten to code 67 and the proxy's status line when
// the proxy refused the tunnel with 407.
ProxyAuthDecision decideProxyAuthRepeat(int32_t activeProxyFlags, bool alreadyRepeated,
                                        RestResponse& response);

}  // namespace vqx
