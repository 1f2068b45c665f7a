// What one request hands back to the export that made it.
#pragma once

#include <string>

#include "transport/header_map.h"

namespace vqx {

struct RestResponse {
  // The final HTTP status when the transfer completed, else libcurl's result code.
  int code = 0;
  // The body as received when the transfer completed; else the libcurl error text or, after
  // a refused proxy authentication, the proxy's status line.
  std::string body;
  // Every header line of the whole transfer (proxy answers included), plus the scheme entries.
  HeaderMap headers;
  // True when an HTTP answer arrived. libcurl's codes reach 99 here, so the code's value
  // alone cannot tell a libcurl failure from an HTTP status.
  bool completed = false;
};

}  // namespace vqx
