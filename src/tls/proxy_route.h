// The proxy part of a request's route, as the TLS state keys its session caches by it and
// decides whether a request's contexts take the shared store. The transport's proxy copy
// makes it (ProxyCopy::route); here it is only compared and read.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ascii_case.h"

namespace vqx {

// No password: the TLS session runs end to end through the proxy's tunnel.
struct ProxyRoute {
  bool proxied = false;
  std::string host;
  int32_t port = 0;
  int32_t flags = 0;
  std::string user;

  // An https:// proxy: even a plain-HTTP request makes a TLS connection, to the proxy.
  bool tlsToProxy() const noexcept {
    return proxied && platform::startsWithIgnoringAsciiCase(host, "https://");
  }

  bool operator==(const ProxyRoute& other) const {
    return proxied == other.proxied && host == other.host && port == other.port &&
           flags == other.flags && user == other.user;
  }
};

}  // namespace vqx
