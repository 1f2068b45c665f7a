// The system's proxy for the skeleton to hand over: the proxy environment variables as libcurl
// 7.88 reads them, or the user's Internet settings as WinHTTP gives them.
#include "transport/system_proxy.h"

#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <tuple>
#include <utility>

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

// `text` split at its "://": the scheme before it ("http" where there is none, as libcurl
// guesses for a bare host) and the rest.
std::pair<std::string_view, std::string_view> splitScheme(std::string_view text) {
  const std::size_t separator = text.find(kSchemeSeparator);
  if (separator == std::string_view::npos) return {"http", text};
  return {text.substr(0, separator), text.substr(separator + kSchemeSeparator.size())};
}

// Scheme and host of a request URL. A URL without a scheme goes out as http (libcurl's
// guess for the hosts the library is given).
UrlParts splitUrl(std::string_view url) {
  UrlParts parts;
  std::string_view rest;
  std::tie(parts.scheme, rest) = splitScheme(url);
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
    if (!platform::equalsIgnoringAsciiCase(host.substr(host.size() - entry.size()), entry))
      continue;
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
// `httpDefaultPort` is the port of an http proxy that names none (libcurl's 1080, WinHTTP's 80).
SystemProxy parseProxy(std::string_view text, const std::string& source, int32_t httpDefaultPort) {
  const std::string named = "the system proxy (" + source + ") ";
  auto [scheme, rest] = splitScheme(text);
  static const struct {
    std::string_view scheme;
    int32_t defaultPort;
  } kSchemes[] = {{"http", 1080},    {"https", 443},   {"socks4", 1080},
                  {"socks4a", 1080}, {"socks5", 1080}, {"socks5h", 1080}};
  int32_t port = 0;
  bool known = false;
  for (const auto& entry : kSchemes) {
    if (platform::equalsIgnoringAsciiCase(scheme, entry.scheme)) {
      known = true;
      port = entry.defaultPort;
    }
  }
  if (platform::equalsIgnoringAsciiCase(scheme, "http")) port = httpDefaultPort;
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
  if (!platform::equalsIgnoringAsciiCase(scheme, "http")) {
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

constexpr int32_t kWinHttpDefaultPort = 80;
constexpr std::string_view kListSeparators = "; \t\r\n";

// '*' matches any run of characters, ASCII case ignored. Linear in both lengths but for the
// restarts after a '*', which are bounded by the host's length each.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() &&
               platform::equalsIgnoringAsciiCase(pattern.substr(p, 1), text.substr(t, 1))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The Internet settings' bypass list: entries separated by ';' or blanks, each a name or
// address with '*' wildcards (a "scheme://" in front ignored), or "<local>": a name without a
// dot (not an IPv6 address).
bool bypassedByList(std::string_view host, std::string_view list) {
  if (host.empty()) return false;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find_first_of(kListSeparators, at);
    std::string_view entry =
        list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    if (platform::equalsIgnoringAsciiCase(entry, "<local>")) {
      if (host.find_first_of(".:") == std::string_view::npos) return true;
      continue;
    }
    const std::size_t separator = entry.find(kSchemeSeparator);
    if (separator != std::string_view::npos) {
      entry.remove_prefix(separator + kSchemeSeparator.size());
    }
    if (!entry.empty() && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (!entry.empty() && wildcardMatch(entry, host)) return true;
  }
  return false;
}

// The entry of WinHTTP's proxy list for `scheme`: the first "scheme=proxy" for it, else the
// first bare entry, else a "socks=" entry as a SOCKS4 proxy; empty when none applies.
std::string pickProxyEntry(std::string_view list, std::string_view scheme) {
  std::string_view bare;
  std::string_view socks;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find_first_of(kListSeparators, at);
    const std::string_view entry =
        list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (bare.empty()) bare = entry;
      continue;
    }
    const std::string_view name = entry.substr(0, equals);
    const std::string_view value = entry.substr(equals + 1);
    if (value.empty()) continue;
    if (platform::equalsIgnoringAsciiCase(name, scheme)) return std::string(value);
    if (socks.empty() && platform::equalsIgnoringAsciiCase(name, "socks")) socks = value;
  }
  if (!bare.empty()) return std::string(bare);
  if (!socks.empty()) return "socks4://" + std::string(socks);
  return std::string();
}

// What a configuration script is asked about: the URL's scheme and authority, so that its
// answer holds for the host (and is kept so), and no path reaches it.
std::string scriptInput(std::string_view url) {
  auto [scheme, rest] = splitScheme(url);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string input;
  for (const char c : scheme) {
    input += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  input.append(kSchemeSeparator);
  input.append(rest);
  input += '/';
  return input;
}

SystemProxy fromScript(const platform::ScriptAnswer& answer, const std::string& script,
                       std::string_view scheme) {
  using Outcome = platform::ScriptAnswer::Outcome;
  const std::string source = "configuration script " + script;
  switch (answer.outcome) {
    case Outcome::kDirect:
      return SystemProxy();
    case Outcome::kProxy: {
      const std::string entry = pickProxyEntry(answer.proxy, scheme);
      if (entry.empty()) return refuse("the system proxy (" + source + ") names no proxy");
      return parseProxy(entry, source, kWinHttpDefaultPort);
    }
    case Outcome::kTimedOut: {
      SystemProxy proxy = refuse(answer.failure);
      proxy.timedOut = true;
      return proxy;
    }
    case Outcome::kNotFound:
      return refuse("automatic detection found no configuration script");
    case Outcome::kFailed:
      break;
  }
  return refuse(answer.failure.empty() ? source + " failed" : answer.failure);
}

platform::ScriptAnswer runScript(const std::string& scriptUrl, const std::string& url,
                                 Deadline deadline) {
  return platform::proxyFromScript(scriptUrl, url, deadline.left());
}

}  // namespace

SystemProxy proxyFromEnvironment(std::string_view url, EnvironmentLookup lookup) {
  const UrlParts parts = splitUrl(url);
  const char* variable = nullptr;
  std::string_view value;
  if (platform::equalsIgnoringAsciiCase(parts.scheme, "https")) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
      if (value.empty() && !(value = firstValue(lookup, {name})).empty()) variable = name;
    }
  } else if (platform::equalsIgnoringAsciiCase(parts.scheme, "http")) {
    if (!(value = firstValue(lookup, {"http_proxy"})).empty()) variable = "http_proxy";
  }
  for (const char* name : {"all_proxy", "ALL_PROXY"}) {
    if (value.empty() && !(value = firstValue(lookup, {name})).empty()) variable = name;
  }
  if (value.empty()) return SystemProxy();
  if (bypassed(parts.host, firstValue(lookup, {"no_proxy", "NO_PROXY"}))) return SystemProxy();
  return parseProxy(value, variable, 1080);
}

SystemProxy proxyFromInternetSettings(std::string_view url,
                                      const platform::InternetSettings& settings, ScriptRunner run,
                                      Deadline deadline) {
  const UrlParts parts = splitUrl(url);
  if (settings.autoDetect) {
    const platform::ScriptAnswer answer = run(std::string(), scriptInput(url), deadline);
    if (answer.outcome != platform::ScriptAnswer::Outcome::kNotFound) {
      return fromScript(answer, "found by automatic detection", parts.scheme);
    }
  }
  if (!settings.scriptUrl.empty()) {
    return fromScript(run(settings.scriptUrl, scriptInput(url), deadline), settings.scriptUrl,
                      parts.scheme);
  }
  if (settings.proxy.empty() || bypassedByList(parts.host, settings.bypass)) return SystemProxy();
  const std::string entry = pickProxyEntry(settings.proxy, parts.scheme);
  if (entry.empty()) return SystemProxy();
  return parseProxy(entry, "Internet settings", kWinHttpDefaultPort);
}

SystemProxy systemProxyFor(std::string_view url, Deadline deadline) {
  if (platform::proxyFromEnvironmentVariables()) return proxyFromEnvironment(url, &readEnvironment);
  platform::InternetSettings settings;
  if (!platform::readInternetSettings(settings)) {
    return refuse("the user's Internet settings cannot be read");
  }
  return proxyFromInternetSettings(url, settings, &runScript, deadline);
}

void stopSystemProxyLookups() noexcept {
  platform::stopProxyScriptWorker();
}

}  // namespace vqx
