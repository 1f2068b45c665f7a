// The OpenSSL context hook and the choice, per request, between the shared store and
// CURLOPT_CAINFO. Never a fallback to libcurl's built-in trust: with verification on, either
// the store or CURLOPT_CAINFO names the caller's bundle, and CURLOPT_CAPATH is off.
#include "tls/tls_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/file_identity.h"

namespace vqx {
namespace {

// Where a context keeps the flag its connections' close_notify sets.
int closeNotifyIndex() noexcept {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The key-exchange groups the library offers, whatever the machine's OpenSSL configuration
// prefers: a client sends its key share for the first group only, and a configuration that
// puts P-384 first makes every handshake, resumed ones too (TLS 1.3 resumption keeps its
// ECDHE), spend most of its CPU in that curve's arithmetic. X25519 is the cheapest by far.
constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384:P-521";
// The same without X25519, for a TLS library that lacks it (a FIPS provider): the list above
// is then refused whole, and the NIST groups still make a handshake.
constexpr const char* kNistKeyExchangeGroups = "P-256:P-384:P-521";

// SSL_CB_READ_ALERT is two bits, an alert and one that was read: an alert libcurl sends
// sets only one of them.
void onTlsInfo(const SSL* ssl, int where, int alert) {
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (alert & 0xFF) != SSL_AD_CLOSE_NOTIFY) {
    return;
  }
  void* flag = SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), closeNotifyIndex());
  if (flag != nullptr) *static_cast<bool*>(flag) = true;
}

}  // namespace

CURLcode configureTlsContext(ssl_ctx_st* context, x509_store_st* store) noexcept {
  // OpenSSL keeps what it decrypted (tokens, the document key) in its read buffer, and frees
  // that buffer as it is, unless told to wipe it once the library has read it.
  SSL_CTX_set_options(context, SSL_OP_CLEANSE_PLAINTEXT);
  // With SSLKEYLOGFILE set, libcurl writes every connection's TLS secrets to that file, and with
  // them anyone holding a capture reads the passwords, tokens and keys. libcurl sets its key-log
  // callback before it calls this hook.
  SSL_CTX_set_keylog_callback(context, nullptr);
  // Set here, not with CURLOPT_SSL_EC_CURVES: libcurl fails the whole call (59) when the TLS
  // library lacks one group of that list. Should neither list take, the context keeps the
  // groups it has, and the call goes on with them.
  // A refused list leaves entries in the thread's OpenSSL errors, where libcurl would later
  // read them as the reason of an unrelated failure: they go, and only they.
  ERR_set_mark();
  if (SSL_CTX_set1_groups_list(context, kKeyExchangeGroups) != 1) {
    SSL_CTX_set1_groups_list(context, kNistKeyExchangeGroups);
  }
  ERR_pop_to_mark();
  // Takes its own reference: the store stays the lease's.
  if (store != nullptr) SSL_CTX_set1_cert_store(context, store);
  return CURLE_OK;
}

bool tlsContextIsOpenSsl() noexcept {
  static const bool same = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->ssl_version == nullptr) return false;
    // Major and minor version of the OpenSSL linked here, as libcurl names its backend
    // ("OpenSSL/3.0.11"); another backend (or another OpenSSL) hands over something else.
    const unsigned long version = OpenSSL_version_num();
    char expected[32];
    std::snprintf(expected, sizeof expected, "OpenSSL/%lu.%lu.", (version >> 28) & 0xF,
                  (version >> 20) & 0xFF);
    return std::strncmp(info->ssl_version, expected, std::strlen(expected)) == 0;
  }();
  return same;
}

namespace {

void setVerifyOptions(CURL* handle, bool verify) {
  if (verify) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(handle, CURLOPT_SSLCERTTYPE, "PEM");
    // An https:// proxy's hop is held to the same rules as the service's.
    curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  } else {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
}

}  // namespace

void TlsBinding::take(bool verify, const char* caFile, bool systemTrust, const ProxyRoute& route,
                      const Deadline& systemTrustWait) {
  release();
  tls_ = true;
  verify_ = verify;
  caFile_ = caFile != nullptr ? caFile : "";
  caFileGiven_ = caFile != nullptr;
  // The hook is set whenever libcurl's backend is this OpenSSL (bind).
  const bool hook = tlsContextIsOpenSsl();
  if (verify) {
    // libcurl hands the contexts of a TLS proxy to the same hook and loads the proxy's CA file
    // into whatever store the context has: such a request keeps libcurl's own loading.
    const bool store = hook && !route.tlsToProxy();
    ca_ = leaseCaStore(caFile, store);
    // The system's certificates are checked in the hook's verification: without the hook
    // (another TLS backend) there is no system trust.
    if (systemTrust && hook) {
      SystemTrustWait wait = awaitSystemTrust(systemTrustWait);
      if (wait.timedOut) {
        release();
        systemTrustTimedOut_ = true;
        return;
      }
      system_ = std::move(wait.trust);
    }
    platform::FileIdentity unused;
    aFile_ = ca_.empty() ? platform::readFileIdentity(caFile, unused) : ca_.namesAFile();
    // With the system's trust, a caller's file that is not there is none.
    const bool callerFile = system_ == nullptr || aFile_;
    useStore_ = store && !ca_.empty() && callerFile;
    // Closed stores (before init, after deinit): no lease, no cache, nothing kept.
    if (ca_.empty()) return;
  }
  TlsSessionKey key;
  key.verify = verify;
  key.trustGeneration = ca_.trustGeneration();
  key.systemTrustGeneration = system_ != nullptr ? systemTrustGeneration(*system_) : 0;
  key.route = route;
  sessions_ = tlsSessionCacheFor(key);
}

void TlsBinding::takePlain(const ProxyRoute& route) {
  release();
  TlsSessionKey key;
  key.tls = false;
  key.verify = false;
  key.route = route;
  sessions_ = tlsSessionCacheFor(key);
  plain_ = true;
}

void TlsBinding::bind(CURL* handle) {
  closeNotify_ = false;
  if (!tls_ && !plain_) {
    // Taken neither way: verification against nothing, so that no TLS connection is made on
    // libcurl's own defaults (its built-in bundle).
    setVerifyOptions(handle, true);
    for (const CURLoption option : {CURLOPT_CAINFO, CURLOPT_PROXY_CAINFO}) {
      curl_easy_setopt(handle, option, "");
    }
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, nullptr);
    return;
  }
  if (tls_) {
    setVerifyOptions(handle, verify_);
    hooked_ =
        tlsContextIsOpenSsl() &&
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &TlsBinding::onSslContext) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK;
    // Without the hook nothing of what take() leased for it can be used.
    if (!hooked_) {
      useStore_ = false;
      system_.reset();
    }
    if (verify_) {
      const bool callerFile = system_ == nullptr || aFile_;
      // Where libcurl loads the file itself, a path that names no regular file is handed over
      // as "", which libcurl refuses with 77 without opening anything (it would wait on a
      // FIFO).
      const char* loadedByCurl = !callerFile     ? nullptr
                                 : !caFileGiven_ ? nullptr
                                 : aFile_        ? caFile_.c_str()
                                                 : "";
      curl_easy_setopt(handle, CURLOPT_CAINFO, useStore_ ? nullptr : loadedByCurl);
      // libcurl's OpenSSL build would also trust its built-in CA folder: the caller's bundle is
      // to be the only trust anchor and the only file read.
      curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
      // An https:// proxy is verified with options of its own, which default to libcurl's
      // built-in bundle and folder: the same one anchor for it.
      curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, loadedByCurl);
      curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, nullptr);
    }
  }
  // An easy handle takes one share: the TLS sessions and the names of this key together.
  if (sessions_ != nullptr) {
    shareAttached_ = curl_easy_setopt(handle, CURLOPT_SHARE, sessions_->share()) == CURLE_OK;
  }
}

void TlsBinding::detachShare(CURL* handle) noexcept {
  // Before the binding lets go of the share: a handle kept past its request must not use it.
  if (shareAttached_) curl_easy_setopt(handle, CURLOPT_SHARE, nullptr);
  shareAttached_ = false;
}

void TlsBinding::release() noexcept {
  ca_ = CaStoreLease();
  system_.reset();
  sessions_.reset();
  tls_ = false;
  plain_ = false;
  verify_ = false;
  aFile_ = false;
  useStore_ = false;
  shareAttached_ = false;
  hooked_ = false;
  systemTrustTimedOut_ = false;
  originGate_ = nullptr;
}

CURLcode TlsBinding::onSslContext(CURL*, void* sslContext, void* binding) {
  auto* self = static_cast<TlsBinding*>(binding);
  // The file could not be read: libcurl's own code for a CA file it cannot load.
  if (self->useStore_ && self->ca_.store() == nullptr) return CURLE_SSL_CACERT_BADFILE;
  auto* context = static_cast<ssl_ctx_st*>(sslContext);
  // Each connection gets a context of its own: one that is not the origin's carries no flag,
  // so its close_notify (an https proxy's, ending its hop) is not taken for the origin's.
  const bool origin = self->originGate_ == nullptr || *self->originGate_;
  if (SSL_CTX_set_ex_data(context, closeNotifyIndex(), origin ? &self->closeNotify_ : nullptr) !=
      1) {
    return CURLE_OUT_OF_MEMORY;
  }
  SSL_CTX_set_info_callback(context, &onTlsInfo);
  // The proxy's context comes here too: both hops are verified alike.
  if (self->system_ != nullptr) {
    SSL_CTX_set_cert_verify_callback(context, &TlsBinding::onVerifyChain, self);
  }
  return configureTlsContext(context, self->useStore_ ? self->ca_.store() : nullptr);
}

int TlsBinding::onVerifyChain(x509_store_ctx_st* context, void* binding) {
  return verifyWithSystemTrust(context, *static_cast<TlsBinding*>(binding)->system_);
}

namespace {

// The trust the last setConfiguration named.
struct TrustInForce {
  std::mutex mutex;
  bool known = false;
  bool verify = false;
  bool present = false;
  platform::FileIdentity identity;
};

TrustInForce g_trust;

}  // namespace

void noteConfigurationChanged(bool verify, const char* caFile) noexcept {
  platform::FileIdentity identity;
  const bool present = verify && platform::readFileIdentity(caFile, identity);
  bool same = false;
  {
    std::lock_guard<std::mutex> lock(g_trust.mutex);
    same = g_trust.known && g_trust.verify == verify &&
           (!verify || (present && g_trust.present && g_trust.identity == identity));
    g_trust.known = true;
    g_trust.verify = verify;
    g_trust.present = present;
    g_trust.identity = identity;
  }
  if (!same) dropTlsSessionCaches();
}

void openTlsState() noexcept {
  openCaStores();
  openSystemTrust();
  openTlsSessionCaches();
}

void closeTlsState() noexcept {
  closeTlsSessionCaches();
  closeSystemTrust();
  closeCaStores();
}

}  // namespace vqx
