// Library set-up from the shared vqx options, and the stored-context file.
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "ascii_text.h"
#include "secrets.h"
#include "system.h"

namespace vqxcli {

// Turns the shared options into library settings and carries secrets between files, the
// environment and the library's fixed-size records. LibrarySession::open configures the library,
// initialises it and then sets the proxy; the destructor undoes only an initialisation that
// succeeded. authorizationFrom reads a context through readContextFile, imports it and leaves the
// token's expiry in gAccessExpiry for accessExpiryOfLastContext. Functions that take a Report put
// the reason for a failure there and signal it by their return value.
void wipeRecord(void* data, size_t size) {
  wipe(data, size);
}

std::string hostProblem(const std::string& host) {
  std::string rest = host;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    const std::string name = asciiLowered(rest.substr(0, scheme));
    if (name != "http" && name != "https") {
      return "the scheme " + rest.substr(0, scheme) +
             ":// is not one the library speaks: give http://, https:// or no scheme "
             "(https)";
    }
    rest = rest.substr(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty()) return "no host name in \"" + host + "\"";
  std::string port;
  if (rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return "\"" + rest + "\": an IPv6 address needs its ']'";
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return "\"" + rest + "\": only :PORT may follow ']'";
      port = rest.substr(close + 2);
      if (port.empty()) return "\"" + rest + "\": no port after ':'";
    }
  } else {
    const size_t colon = rest.find(':');
    if (colon != std::string::npos) {
      if (rest.find(':', colon + 1) != std::string::npos) {
        return "\"" + rest + "\": an IPv6 address goes in brackets, [::1]:PORT";
      }
      port = rest.substr(colon + 1);
      if (port.empty()) return "\"" + rest + "\": no port after ':'";
    }
  }
  if (!port.empty()) {
    const bool digits =
        port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
      return "the port " + port + " is not a port: 1 to 65535";
    }
  }
  return std::string();
}

std::string commandUrl(const std::string& command, const GlobalOptions& options) {
  if (options.host.empty()) return std::string();
  std::string base = options.host;
  if (asciiLowered(base).rfind("http://", 0) != 0 && asciiLowered(base).rfind("https://", 0) != 0) {
    base = "https://" + base;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The defaults setConfiguration documents.
  const std::string api = options.apiPath.empty() ? "/r3_zul/v1/zul/core/" : options.apiPath;
  if (command == "status") return base + "/r3_zul/status";
  if (command == "sign-in") {
    return base + (options.authPath.empty() ? "/auth/v1/authentication" : options.authPath);
  }
  if (command == "refresh") {
    return base +
           (options.refreshPath.empty() ? "/auth/v1/authentication?refresh_token="
                                        : options.refreshPath) +
           "********";
  }
  if (command == "version") return base + "/auth/v1/clientDetails";
  if (command == "settings") return base + api + "clientSettings";
  if (command == "register") return base + api + "registerDocument";
  if (command == "unlock") return base + api + "unlockDocument";
  if (command == "capabilities") return base + api + "getUserCapabilities";
  return std::string();
}

bool copyField(char* field, size_t width, const std::string& text) {
  // `width` includes the terminator: a field of 255 takes 254 characters and refuses 255. A NUL
  // inside the text is refused too, since readers of the C string would see it cut short. On
  // refusal the field is unchanged.
  if (text.size() >= width || text.find('\0') != std::string::npos) return false;
  std::memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

LibrarySession::~LibrarySession() {
  if (open_) deinitZULRestClient();
}

int LibrarySession::open(const GlobalOptions& options, Report& report) {
  const int flags = (options.directAuth ? CONFIG_DIRECT_AUTH : 0) |
                    (options.noTlsVerify ? CONFIG_NO_TLS_VERIFY : 0) |
                    (options.systemTrust ? CONFIG_SYSTEM_TRUST : 0) |
                    (options.systemProxy ? CONFIG_SYSTEM_PROXY : 0);
  auto text = [](const std::string& value) { return value.empty() ? nullptr : value.c_str(); };
  setConfiguration(text(options.caFile), text(options.apiPath), text(options.authPath),
                   text(options.refreshPath), flags);
  setDebugLevel(options.debugLevel);
  const int init = initZULRestClient();
  if (init != VQX_OK) {
    report.setProblem(init, "the library could not initialise libcurl");
    return init;
  }
  open_ = true;
  if (options.proxyHost.empty()) return VQX_OK;

  WipedRecord<ProxySettings> proxy;
  struct Scheme {
    const char* name;
    int flag;
    bool needsPassword;
  };
  static const Scheme kSchemes[] = {{"none", PROXY_AUTH_NONE, false},
                                    {"basic", PROXY_AUTH_BASIC, true},
                                    {"ntlm", PROXY_AUTH_NTLM, true},
                                    {"negotiate", PROXY_AUTH_NEGOTIATE, false},
                                    {"any", PROXY_AUTH_ANY, false}};
  const Scheme* scheme = nullptr;
  for (const Scheme& s : kSchemes) {
    if (options.proxyScheme == s.name) scheme = &s;
  }
  if (scheme == nullptr) {
    report.setProblem(VQX_E_INVALID_ARG, "unknown proxy scheme " + options.proxyScheme);
    return VQX_E_INVALID_ARG;
  }
  if (options.proxyPort == 0) {
    report.setProblem(VQX_E_INVALID_ARG,
                      "the proxy " + options.proxyHost + " needs a port: add --proxy-port N");
    report.setHint("vqx --proxy-host " + options.proxyHost + " --proxy-port 3128 ...");
    return VQX_E_INVALID_ARG;
  }
  proxy->flags = PROXY_ENABLED | scheme->flag;
  proxy->port = options.proxyPort;
  if (!copyField(proxy->host, sizeof proxy->host, options.proxyHost) ||
      !copyField(proxy->user, sizeof proxy->user, options.proxyUser)) {
    report.setProblem(VQX_E_INVALID_ARG, "proxy host or user longer than 254 characters");
    return VQX_E_INVALID_ARG;
  }
  // Negotiate and "any" may run on the logged-on user's credentials; a password is asked for
  // only when a user name is given for them.
  if (scheme->needsPassword || (scheme->flag != PROXY_AUTH_NONE && !options.proxyUser.empty())) {
    std::string password;
    std::string problem;
    const bool have = readSecret("VQX_PROXY_PASSWORD", "Proxy password: ", password, &problem);
    const bool fits = have && copyField(proxy->password, sizeof proxy->password, password);
    wipe(password);
    if (!have || !fits) {
      report.setProblem(VQX_E_INVALID_ARG,
                        have ? "proxy password longer than 254 characters" : problem);
      return VQX_E_INVALID_ARG;
    }
  }
  const int set = setProxySettings(proxy.value.get());
  if (set != VQX_OK) {
    report.setProblem(set, "the library refused the proxy settings");
    return set;
  }
  return VQX_OK;
}

bool readContextFile(const std::string& path, std::string& blob, Report& report) {
  std::string text;
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      // Fetched first, because the file calls below could replace the system's last error.
      const std::string reason = lastSystemError();
      report.setProblem(VQX_E_INVALID_ARG, "cannot read the context file " + path + ": " + reason);
      report.setFile("context_file", absolutePath(path));
      // Signing in is suggested only for a missing file; one that exists but cannot be opened has
      // another cause.
      if (!fileExists(path)) {
        report.setHint("sign in first: vqx --context " + path + " sign-in --user NAME");
      }
      return false;
    }
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // By now trailing line ends are gone, so "abc\r\n" gives "abc". The swap puts the caller's
  // former text into `text`, which is then wiped.
  blob.swap(text);
  wipe(text);
  // A file holding nothing but line ends counts as empty too.
  if (blob.empty()) {
    report.setProblem(VQX_E_INVALID_ARG, "the stored context " + path + " is empty");
    if (path != "-") report.setFile("context_file", absolutePath(path));
    report.setHint("sign in again: vqx --context FILE sign-in --user NAME");
    return false;
  }
  return true;
}

// The line feed added here is the one readContextFile strips again.
bool writeContextFile(const std::string& path, const std::string& blob, std::string* problem) {
  // Written beside the target and moved over it, so that a failure keeps the old context.
  if (!writePrivateFile(path, blob + "\n")) {
    *problem = "cannot write " + path + ": " + lastSystemError();
    return false;
  }
  return true;
}

namespace {
// Set only when a context file was imported; with VQX_AUTHORIZATION it stays 0.
int64_t gAccessExpiry = 0;
}

int64_t accessExpiryOfLastContext() {
  return gAccessExpiry;
}

int authorizationFrom(const GlobalOptions& options, std::string& authorization, Report& report) {
  // A context file takes precedence over the variable, and if it fails there is no fallback to
  // VQX_AUTHORIZATION.
  if (options.contextFile.empty()) {
    const char* fromEnv = std::getenv("VQX_AUTHORIZATION");
    if (fromEnv == nullptr || fromEnv[0] == '\0') {
      report.setProblem(VQX_E_INVALID_ARG,
                        "needs a signed-in user: --context FILE (from sign-in --context FILE) "
                        "or VQX_AUTHORIZATION");
      return VQX_E_INVALID_ARG;
    }
    authorization = fromEnv;
    return VQX_OK;
  }
  std::string blob;
  if (!readContextFile(options.contextFile, blob, report)) return VQX_E_INVALID_ARG;
  WipedRecord<AuthContext> context;
  const int status = importAuthContext(blob.c_str(), context.value.get());
  wipe(blob);
  if (status != VQX_OK) {
    report.setProblem(status, "the stored context could not be read");
    report.setFile("context_file", absolutePath(options.contextFile));
    report.setHint("sign in again: vqx --context " + options.contextFile + " sign-in --user NAME");
    return status;
  }
  // Copied out because the record is wiped on return; wiping `authorization` is left to the
  // caller.
  authorization = context->accessToken;
  gAccessExpiry = context->accessExpiry;
  return VQX_OK;
}

bool requireIdentity(const GlobalOptions& options, Report& report, bool needsTenant) {
  if (options.host.empty()) {
    report.setProblem(VQX_E_INVALID_ARG, "needs --host (or VQX_HOST)");
    return false;
  }
  // Both ids are needed together: a customer without a domain is refused.
  if (needsTenant && (options.customerId.empty() || options.domainId.empty())) {
    report.setProblem(VQX_E_INVALID_ARG,
                      "needs --customer and --domain (or VQX_CUSTOMER_ID and VQX_DOMAIN_ID)");
    return false;
  }
  return true;
}

}  // namespace vqxcli
