// The TLS check of tls_probe.h, with OpenSSL on a socket from system.h.
#include "tls_probe.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>

#include "system.h"

namespace vqxcli {
namespace {

// Splits a target into host and port, completes a TLS handshake with it and turns the recorded
// verification verdict into text. The context gets its CA file and flags before the connection
// object is made, because that object takes its settings from it. The expected name or address
// must be set before the handshake, which checks it.
constexpr int kSeconds = 5;

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Host and port of a target; "" for a plain-HTTP URL, which has no certificate.
bool hostAndPort(std::string target, std::string& host, std::string& port) {
  const size_t scheme = target.find("://");
  if (scheme != std::string::npos) {
    std::string name = target.substr(0, scheme);
    // Setting bit 0x20 lowers ASCII letters, so "HTTPS" matches too.
    for (char& c : name) c = static_cast<char>(c | 0x20);
    if (name != "https") return false;
    target = target.substr(scheme + 3);
  }
  target = target.substr(0, target.find_first_of("/?#"));
  port = "443";
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8443" gives "::1"
  // and "8443".
  if (!target.empty() && target[0] == '[') {
    const size_t close = target.find(']');
    if (close == std::string::npos) return false;
    host = target.substr(1, close - 1);
    if (close + 1 < target.size() && target[close + 1] == ':') port = target.substr(close + 2);
  } else {
    const size_t colon = target.rfind(':');
    // Without a colon, npos takes the whole text and the port stays 443.
    host = target.substr(0, colon);
    if (colon != std::string::npos) port = target.substr(colon + 1);
  }
  return !host.empty() && !port.empty();
}

}  // namespace

std::string certificateProblem(const std::string& target, const std::string& caFile) {
  std::string host;
  std::string port;
  if (!hostAndPort(target, host, port)) return std::string();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    return std::string();
  }
  // The flags the library puts on its certificate stores.
  X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx.get()),
                       X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);  // the verdict is read below
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return std::string();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // Fails for anything but a numeric address; a name is then checked as a host and also sent as
  // SNI, which is not defined for addresses.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  }
  const int fd = connectWithin(host, port, kSeconds);
  if (fd < 0) return std::string();
  std::string problem;
  // With SSL_VERIFY_NONE a refused certificate does not end the handshake, so its verdict can be
  // read.
  if (SSL_set_fd(ssl.get(), fd) == 1 && SSL_connect(ssl.get()) == 1) {
    const long verdict = SSL_get_verify_result(ssl.get());
    if (verdict != X509_V_OK) problem = X509_verify_cert_error_string(verdict);
    SSL_shutdown(ssl.get());
  }
  ssl.reset();
  // SSL_set_fd leaves the socket with the caller, so freeing ssl does not close it.
  closeSocket(fd);
  return problem;
}

}  // namespace vqxcli
