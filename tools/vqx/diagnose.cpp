// What vqx adds to a failure from what it knows itself: the peer a transfer failed with, the
// CA file the TLS check used, and what to try next. The library's error record holds libcurl's
// code and generic text only (not, for instance, why a certificate was refused).
#include <ctime>

#include "commands.h"
#include "system.h"
#include "tls_probe.h"

namespace vqxcli {
namespace {

// libcurl codes of a failed TLS set-up or certificate check.
bool tlsCode(int code) {
  // 60 and 77 are listed as well, so a refused certificate and an unusable CA file both get the CA
  // file's path in the report.
  static const int kCodes[] = {35, 53, 58, 59, 60, 66, 77, 80, 82, 83, 90, 91};
  for (int known : kCodes) {
    if (code == known) return true;
  }
  return false;
}

// The part of a URL or host argument that names the host and port.
std::string addressOf(std::string target) {
  const size_t scheme = target.find("://");
  if (scheme != std::string::npos) target = target.substr(scheme + 3);
  return target.substr(0, target.find('/'));
}

// The address with the port libcurl tried when the host names none: its scheme's.
std::string withPortTried(const std::string& target, const std::string& address) {
  const bool hasPort = address.find("]:") != std::string::npos ||
                       (address[0] != '[' && address.find(':') != std::string::npos);
  if (hasPort) return address;
  const bool plain = target.rfind("http://", 0) == 0;
  return address + (plain ? ":80 (no port given: HTTP's 80 was tried)"
                          : ":443 (no port given: HTTPS's 443 was tried)");
}

std::string transferHint(int code, const std::string& role, const std::string& target,
                         const std::string& address, const std::string& caFile, bool reasonKnown) {
  switch (code) {
    case 5:
      return "the proxy's host name did not resolve: check --proxy-host";
    case 6:
      return "the service's host name did not resolve: check --host (or VQX_HOST)";
    case 7:
      return "nothing accepted a connection at " +
             (role == "service" ? withPortTried(target, address) : address) + ": is the " + role +
             " running there, and is the port right?";
    case 18:
      return "the " + role + " at " + address +
             " closed the connection before the whole answer arrived";
    case 28:
      return "the " + role + " at " + address + " did not answer within the library's 15 seconds";
    case 35:
      return "the TLS handshake with the " + role + " at " + address +
             " failed: does it speak HTTPS on that port? A plain-HTTP service needs http:// in "
             "--host";
    case 52:
    case 56:
      if (role == "service" && target.rfind("http://", 0) == 0) {
        return "the service at " + address +
               " closed the connection without an answer to plain HTTP: if it speaks HTTPS, "
               "give --host without http:// (or with https://)";
      }
      return "the " + role + " at " + address + " closed the connection without an answer";
    case 60:
      if (reasonKnown) {
        return "the service's certificate did not verify against " + caFile +
               " (see certificate_problem): name the CA that signed it with --ca-file, or "
               "reach the service by a name its certificate holds";
      }
      return "the service's certificate did not verify against " + caFile +
             ": it is signed by another CA, names another host than the one in --host, or has "
             "expired; --debug 7 shows libcurl's reason";
    case 63:
      return "the answer was larger than the library accepts";
    case 77:
      if (!fileExists(caFile)) {
        return "name the CA bundle (PEM) that signed the service's certificate with --ca-file "
               "FILE or VQX_CA_FILE; without either the library reads cacert.pem in the "
               "working folder";
      }
      if (!fileReadable(caFile)) return "this user cannot read " + caFile + ": check its rights";
      return caFile + " holds no certificate OpenSSL can load: it must be PEM";
    default:
      return "--debug 7 prints libcurl's trace (secrets masked) with its reason";
  }
}

std::string unauthorisedHint(const Report& report, const GlobalOptions& options) {
  const std::string context = options.contextFile.empty() ? "FILE" : options.contextFile;
  if (report.command() == "sign-in") {
    return "check the user name as the service knows it (--user, VQX_USER), the password "
           "(VQX_PASSWORD and --password-stdin take it byte for byte, spaces included), and "
           "that --customer and --domain name the tenant the account belongs to";
  }
  if (report.command() == "refresh") {
    return "the refresh token was refused or has expired: sign in again (vqx --context " + context +
           " sign-in --user NAME)";
  }
  const int64_t expiry = accessExpiryOfLastContext();
  std::string why = "the service refused the access token";
  if (expiry != 0 && expiry <= static_cast<int64_t>(std::time(nullptr))) {
    why += " (it expired at " + isoTime(expiry) + ")";
  }
  if (options.contextFile.empty()) {
    return why +
           ": VQX_AUTHORIZATION holds a token the service does not accept; sign in with "
           "--context FILE";
  }
  return why + ": renew it with vqx --context " + context +
         " refresh, or sign in again when the refresh is refused too";
}

}  // namespace

void explainFailure(Report& report, const GlobalOptions& options) {
  if (report.ok() || report.hasHint()) return;
  if (report.badAnswer()) {
    report.setPeer(options.proxyHost.empty() ? "service" : "proxy",
                   options.proxyHost.empty()
                       ? addressOf(options.host)
                       : options.proxyHost + ":" + std::to_string(options.proxyPort));
    const std::string url = report.url().empty() ? "URL" : report.url();
    report.setHint(
        "is --host the service (and not another server on that port)? --debug 7 "
        "shows the answer's headers; vqx call GET " +
        (url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0 ? url : "URL") +
        " prints its body as it came");
    return;
  }
  if (report.status() == VQX_E_TRANSFER) {
    const JsonValue* url = report.fields().find("url");
    const std::string target = url != nullptr ? url->asString() : options.host;
    const bool proxied = !options.proxyHost.empty();
    const std::string role = proxied ? "proxy" : "service";
    const std::string address =
        proxied ? options.proxyHost + ":" + std::to_string(options.proxyPort) : addressOf(target);
    report.setPeer(role, address);
    const int code = report.transferCode();
    const std::string caFile = absolutePath(options.caFile.empty() ? "cacert.pem" : options.caFile);
    if (tlsCode(code) && !options.noTlsVerify) report.setFile("ca_file", caFile);
    // Through a proxy the service is out of vqx's own reach.
    std::string why;
    if (code == 60 && !proxied && !options.noTlsVerify) {
      why = certificateProblem(target, caFile);
      report.setCertificateProblem(why);
    }
    if (report.proxyRefused() && (options.proxyScheme == "none" || options.proxyUser.empty())) {
      report.setHint(
          "the proxy demands authentication and the call sent none: name a scheme it offers "
          "with --proxy-auth (basic, ntlm, negotiate or any) and the user with --proxy-user "
          "(the password: VQX_PROXY_PASSWORD or a prompt)");
    } else if (report.proxyRefused()) {
      report.setHint(
          "the proxy refused the credentials: check --proxy-auth, --proxy-user and "
          "VQX_PROXY_PASSWORD");
    } else {
      report.setHint(transferHint(code, role, target, address, caFile, !why.empty()));
    }
    return;
  }
  if (report.status() == VQX_E_HTTP && report.httpStatus() == 401) {
    report.setHint(unauthorisedHint(report, options));
  }
}

}  // namespace vqxcli
