// What one request hands back to the export that made it.
#pragma once

#include <string>

#include "base/secret_string.h"

namespace vqx {

// "Proxy Authentication Required": the status of a proxy that refused the tunnel.
constexpr int kProxyAuthRequired = 407;

// What the proxy answered to the CONNECT of a tunnel, read from that answer alone: a 407 from
// the origin inside an open tunnel is the origin's answer and leaves this untouched.
struct ProxyAnswer {
  // The status of the last CONNECT answer (CURLINFO_HTTP_CONNECTCODE); 0 when none came.
  int connectStatus = 0;
  // PROXY_AUTH_BASIC, PROXY_AUTH_NTLM and PROXY_AUTH_NEGOTIATE for the schemes its
  // "Proxy-Authenticate" lines offered.
  int offeredSchemes = 0;
  // The text after "realm=" of its last Basic challenge with a realm, quotation marks included.
  std::string basicRealm;
  // Its status line (e.g. "HTTP/1.1 407 Proxy Authentication Required") when it refused the
  // tunnel (connectStatus 407); empty otherwise.
  std::string statusLine;
};

struct RestResponse {
  // The final HTTP status when the transfer completed, else libcurl's result code.
  int code = 0;
  // The body as received when the transfer completed; else the libcurl error text or, after
  // a refused proxy authentication, the proxy's status line. It may hold tokens or a document
  // key, and it grows as the answer arrives: a secret string.
  SecretString body;
  // True when an HTTP answer arrived. libcurl's codes reach 99 here, so the code's value
  // alone cannot tell a libcurl failure from an HTTP status.
  bool completed = false;
  ProxyAnswer proxy;
};

}  // namespace vqx
