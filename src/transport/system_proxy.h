// The system's proxy for one request's URL (CONFIG_SYSTEM_PROXY), looked up by the request
// skeleton and handed to the handler as a value: the handler itself never asks the system.
// On POSIX systems the proxy environment variables, read as libcurl reads them, so that the
// route is decided here and libcurl is told it explicitly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vqx {

struct SystemProxy {
  bool proxied = false;  // false: the request goes direct
  std::string host;      // libcurl's proxy syntax: a scheme when it is not "http://"
  int32_t port = 0;
  // Not empty when the system names a proxy that cannot be used: the request fails with this
  // text instead of going direct.
  std::string failure;
};

// The value of an environment variable, or null when it is not set.
using EnvironmentLookup = const char* (*)(const char* name);

// The proxy the variables name for `url`: "https_proxy" (or "HTTPS_PROXY") for https URLs,
// "http_proxy" for http URLs (not "HTTP_PROXY", as libcurl), else "all_proxy" (or
// "ALL_PROXY"); none when "no_proxy" (or "NO_PROXY") names the URL's host ("*" for every
// host, a name for itself and the names below it, an address for itself). A proxy URL with a
// user or a password is refused: Basic credentials come only from setProxySettings.
SystemProxy proxyFromEnvironment(std::string_view url, EnvironmentLookup lookup);

// The system's proxy for `url`. Windows: none yet (the flag has no effect there).
SystemProxy systemProxyFor(std::string_view url);

}  // namespace vqx
