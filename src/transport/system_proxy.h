// The system's proxy for one request's URL (CONFIG_SYSTEM_PROXY), looked up by the request
// skeleton and handed to the handler as a value: the handler itself never asks the system.
// On POSIX systems the proxy environment variables, read as libcurl reads them; on Windows the
// user's Internet settings through WinHTTP. Either way the route is decided here and libcurl is
// told it explicitly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "platform/system_proxy_source.h"

namespace vqx {

struct SystemProxy {
  bool proxied = false;  // false: the request goes direct
  std::string host;      // libcurl's proxy syntax: a scheme when it is not "http://"
  int32_t port = 0;
  // Not empty when the system names a proxy that cannot be used: the request fails with this
  // text instead of going direct.
  std::string failure;
  // With `failure`: the configuration script gave no answer within the call's time limit.
  bool timedOut = false;
};

// The value of an environment variable, or null when it is not set.
using EnvironmentLookup = const char* (*)(const char* name);

// The proxy the variables name for `url`: "https_proxy" (or "HTTPS_PROXY") for https URLs,
// "http_proxy" for http URLs (not "HTTP_PROXY", as libcurl), else "all_proxy" (or
// "ALL_PROXY"); none when "no_proxy" (or "NO_PROXY") names the URL's host ("*" for every
// host, a name for itself and the names below it, an address for itself). A proxy URL with a
// user or a password is refused: Basic credentials come only from setProxySettings.
SystemProxy proxyFromEnvironment(std::string_view url, EnvironmentLookup lookup);

// Runs a configuration script (empty: the one automatic detection finds) for a URL.
using ScriptRunner = platform::ScriptAnswer (*)(const std::string& scriptUrl,
                                                const std::string& url, Deadline deadline);

// The proxy the user's Internet settings name for `url`, as WinHTTP reads them: automatic
// detection first (when it finds no script, the rest applies), then the configuration script,
// whose answer decides; else the fixed proxy list ("host:port", or "scheme=host:port" entries
// for one scheme each, a bare entry for every scheme, "socks=" as SOCKS4), unless the bypass
// list names the host ("*" wildcards, "<local>" for a name without a dot). A proxy without a
// port is on port 80, as WinHTTP has it. A script that fails, names no proxy libcurl can use or
// does not answer in time fails the request. The script sees the URL's scheme and authority
// only, never its path.
SystemProxy proxyFromInternetSettings(std::string_view url,
                                      const platform::InternetSettings& settings, ScriptRunner run,
                                      Deadline deadline);

// The system's proxy for `url`: the environment on POSIX systems, the Internet settings on
// Windows. A configuration script's run waits no longer than `deadline`.
SystemProxy systemProxyFor(std::string_view url, Deadline deadline);

// At deinit: lets an idle configuration-script worker end (Windows).
void stopSystemProxyLookups() noexcept;

}  // namespace vqx
