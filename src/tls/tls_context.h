// What one request's TLS is bound to: the CA bundle's shared certificates, handed to every
// OpenSSL context libcurl makes for the request (CURLOPT_SSL_CTX_FUNCTION), or
// CURLOPT_CAINFO where that cannot be; the session cache of the request's route; and what
// the library sets on every such context. Verification stays libcurl's: the store only
// replaces libcurl's reading of the same file.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/deadline.h"
#include "tls/ca_store.h"
#include "tls/system_trust.h"
#include "tls/tls_sessions.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace vqx {

// The one hook for OpenSSL contexts: everything the library sets on a context libcurl made for
// one connection: received plaintext is wiped once read (SSL_OP_CLEANSE_PLAINTEXT), no TLS key
// log is written whatever SSLKEYLOGFILE says, the key-exchange groups are the library's own
// (X25519 first, then P-256, P-384, P-521; the NIST three where X25519 is missing), and `store`
// (may be null) becomes its certificate store. Returns a CURLcode; anything but CURLE_OK ends
// the transfer with that code.
CURLcode configureTlsContext(ssl_ctx_st* context, x509_store_st* store) noexcept;

// True when libcurl's TLS backend is the OpenSSL this library is linked with, so that the
// context libcurl hands to CURLOPT_SSL_CTX_FUNCTION is one this library may touch.
bool tlsContextIsOpenSsl() noexcept;

// One request's TLS state. Taken by whoever makes the request (what it leases of the process-wide
// TLS state), bound to the easy handle before the transfer; the share handle is detached after
// it, and the rest is let go of once the easy handle is gone (libcurl's contexts hold the store
// until then). Moved only before bind: the hook holds its address.
class TlsBinding {
 public:
  TlsBinding() = default;
  TlsBinding(const TlsBinding&) = delete;
  TlsBinding& operator=(const TlsBinding&) = delete;
  TlsBinding(TlsBinding&&) noexcept = default;
  TlsBinding& operator=(TlsBinding&&) noexcept = default;

  // Every TLS option of the request. verify: the server's certificate, and an https://
  // proxy's, is checked (peer and host, TLS 1.2 or later) against `caFile` (the caller's text,
  // as CURLOPT_CAINFO would take it); the CA folders are off. `systemTrust`: the system's
  // certificates too, and a `caFile` that does not exist is no trust of its own rather than an
  // error. false: no checks, and nothing about trust is set. take() leases the CA store, the
  // system's trust and the session cache of the route; bind() sets the options. With
  // `systemTrust` take() waits for the system's stores until `systemTrustWait`; not read by
  // then, nothing is taken and systemTrustTimedOut() says so (the request must not go on with
  // less trust than it asked for). Throws std::bad_alloc.
  void take(bool verify, const char* caFile, bool systemTrust, const ProxyRoute& route,
            const Deadline& systemTrustWait = Deadline());
  // A plain-HTTP request, which makes no TLS connection: only the share of its route, for the
  // names it resolves.
  void takePlain(const ProxyRoute& route);
  // Sets what was taken on `handle`. Taken neither way, TLS is verified against no anchor at
  // all: every TLS connection fails (77) rather than trust libcurl's defaults.
  void bind(CURL* handle);
  void detachShare(CURL* handle) noexcept;
  void release() noexcept;

  // Whether the peer's close_notify alert arrived on a connection of the running attempt, as
  // the hook sees it; only then can the end of a close-delimited answer be told from a cut.
  // libcurl's OpenSSL reads a bare TCP FIN as a clean end.
  bool seesCloseNotify() const noexcept { return hooked_; }
  bool closeNotifyReceived() const noexcept { return closeNotify_; }
  void startAttempt() noexcept { closeNotify_ = false; }
  // With `gate` set, only a TLS context libcurl makes while *gate is true counts for
  // closeNotifyReceived: through an https:// proxy, the proxy's own hop comes first, and the
  // origin's connection only once the tunnel has opened. Null: every context counts.
  void countCloseNotifyOnlyAfter(const bool* gate) noexcept { originGate_ = gate; }
  // take() gave up waiting for the system's stores: nothing was taken.
  bool systemTrustTimedOut() const noexcept { return systemTrustTimedOut_; }

 private:
  static CURLcode onSslContext(CURL* handle, void* sslContext, void* binding);
  static int onVerifyChain(x509_store_ctx_st* context, void* binding);

  bool tls_ = false;    // take() was called
  bool plain_ = false;  // takePlain() was called
  bool verify_ = false;
  std::string caFile_;
  bool caFileGiven_ = false;
  bool aFile_ = false;  // caFile_ names a regular file
  bool useStore_ = false;
  CaStoreLease ca_;
  std::shared_ptr<const SystemTrust> system_;
  std::shared_ptr<TlsSessionCache> sessions_;
  bool shareAttached_ = false;
  bool hooked_ = false;
  bool closeNotify_ = false;
  bool systemTrustTimedOut_ = false;
  const bool* originGate_ = nullptr;
};

// setConfiguration calls this with the trust now in force. Every TLS session cache is dropped
// unless the trust is the one the last call named: the same verify setting and, with
// verification, the same file (by its identity, not its name) as it was then.
void noteConfigurationChanged(bool verify, const char* caFile) noexcept;

// initZULRestClient and deinitZULRestClient: the CA store and the session cache live between
// the two. Outside that time each request reads the CA file through libcurl and makes a full
// handshake, and nothing is kept.
void openTlsState() noexcept;
void closeTlsState() noexcept;

}  // namespace vqx
