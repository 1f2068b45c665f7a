// The proxy environment variables as libcurl 7.88 reads them, for the skeleton to hand over.
#include "transport/system_proxy.h"

#include <cstdlib>
#include <initializer_list>

#include "platform/ascii_case.h"
#include "platform/system_proxy_source.h"

namespace vqx {
namespace {

constexpr std::string_view kSchemeSeparator = "://";
// What fits ProxySettings.host with its terminating NUL.
constexpr std::size_t kMaxProxyHostText = 254;

// The first set, non-empty value of `names`, or an empty view.
std::string_view firstValue(EnvironmentLookup lookup, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = lookup(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return std::string_view();
}

struct UrlParts {
  std::string_view scheme;  // lower case not guaranteed
  std::string_view host;    // without brackets
};

// Scheme and host of a request URL. A URL without a scheme goes out as http (libcurl's
// guess for the hosts the library is given).
UrlParts splitUrl(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  const std::size_t separator = url.find(kSchemeSeparator);
  if (separator != std::string_view::npos) {
    parts.scheme = url.substr(0, separator);
    rest = url.substr(separator + kSchemeSeparator.size());
  } else {
    parts.scheme = "http";
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    parts.host =
        rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    parts.host = rest.substr(0, rest.find(':'));
  }
  if (!parts.host.empty() && parts.host.back() == '.') parts.host.remove_suffix(1);
  return parts;
}

// libcurl's no_proxy: entries separated by commas or blanks; "*" alone is every host; a
// leading dot is ignored; a name matches itself and the names below it.
bool bypassed(std::string_view host, std::string_view list) {
  if (host.empty()) return false;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find_first_of(", \t", at);
    std::string_view entry =
        list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.remove_prefix(1);
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (!entry.empty() && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (entry.empty() || entry.size() > host.size()) continue;
    if (!equalsIgnoringAsciiCase(host.substr(host.size() - entry.size()), entry)) continue;
    if (entry.size() == host.size() || host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

SystemProxy refuse(std::string text) {
  SystemProxy proxy;
  proxy.failure = std::move(text);
  return proxy;
}

// A proxy as the variables write it: "[scheme://]host[:port][/]".
SystemProxy parseProxy(std::string_view text, const char* variable) {
  const std::string named = std::string("the system proxy (") + variable + ") ";
  std::string_view scheme = "http";
  std::string_view rest = text;
  const std::size_t separator = text.find(kSchemeSeparator);
  if (separator != std::string_view::npos) {
    scheme = text.substr(0, separator);
    rest = text.substr(separator + kSchemeSeparator.size());
  }
  static const struct {
    std::string_view scheme;
    int32_t defaultPort;
  } kSchemes[] = {{"http", 1080},    {"https", 443},   {"socks4", 1080},
                  {"socks4a", 1080}, {"socks5", 1080}, {"socks5h", 1080}};
  int32_t port = 0;
  bool known = false;
  for (const auto& entry : kSchemes) {
    if (equalsIgnoringAsciiCase(scheme, entry.scheme)) {
      known = true;
      port = entry.defaultPort;
    }
  }
  if (!known) return refuse(named + "has a scheme libcurl cannot use");
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    return refuse(named + "is not a proxy address");
  }
  if (rest.find('@') != std::string_view::npos) {
    return refuse(named + "carries credentials; set them with setProxySettings");
  }
  std::string_view host = rest;
  std::string_view portText;
  bool hasPort = false;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return refuse(named + "is not a proxy address");
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse(named + "is not a proxy address");
      portText = after.substr(1);
      hasPort = true;
    }
  } else {
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      portText = rest.substr(colon + 1);
      hasPort = true;
    }
  }
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos) {
    return refuse(named + "names no host");
  }
  if (hasPort) {
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string_view::npos) {
      return refuse(named + "names a port out of range");
    }
    const long value = std::strtol(std::string(portText).c_str(), nullptr, 10);
    if (value < 1 || value > 65535) return refuse(named + "names a port out of range");
    port = static_cast<int32_t>(value);
  }
  SystemProxy proxy;
  if (!equalsIgnoringAsciiCase(scheme, "http")) {
    proxy.host.assign(scheme);
    proxy.host.append(kSchemeSeparator);
  }
  proxy.host.append(host);
  if (proxy.host.size() > kMaxProxyHostText) return refuse(named + "is too long");
  proxy.proxied = true;
  proxy.port = port;
  return proxy;
}

const char* readEnvironment(const char* name) {
  return std::getenv(name);
}

}  // namespace

SystemProxy proxyFromEnvironment(std::string_view url, EnvironmentLookup lookup) {
  const UrlParts parts = splitUrl(url);
  const char* variable = nullptr;
  std::string_view value;
  if (equalsIgnoringAsciiCase(parts.scheme, "https")) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
      if (value.empty() && !(value = firstValue(lookup, {name})).empty()) variable = name;
    }
  } else if (equalsIgnoringAsciiCase(parts.scheme, "http")) {
    if (!(value = firstValue(lookup, {"http_proxy"})).empty()) variable = "http_proxy";
  }
  for (const char* name : {"all_proxy", "ALL_PROXY"}) {
    if (value.empty() && !(value = firstValue(lookup, {name})).empty()) variable = name;
  }
  if (value.empty()) return SystemProxy();
  if (bypassed(parts.host, firstValue(lookup, {"no_proxy", "NO_PROXY"}))) return SystemProxy();
  return parseProxy(value, variable);
}

SystemProxy systemProxyFor(std::string_view url) {
  if (!platform::proxyFromEnvironmentVariables()) return SystemProxy();
  return proxyFromEnvironment(url, &readEnvironment);
}

}  // namespace vqx
