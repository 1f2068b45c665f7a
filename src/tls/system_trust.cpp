// The system trust's read, its lifetime and the verification of a chain against it.
#include "tls/system_trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/system_certificates.h"

namespace vqx {

struct SystemTrust {
  X509_STORE* anchors = nullptr;
  STACK_OF(X509) * intermediates = nullptr;
  std::vector<X509*> refused;
  uint64_t generation = 0;
  std::chrono::steady_clock::time_point readAt;

  SystemTrust() = default;
  SystemTrust(const SystemTrust&) = delete;
  SystemTrust& operator=(const SystemTrust&) = delete;
  ~SystemTrust() {
    X509_STORE_free(anchors);
    sk_X509_pop_free(intermediates, X509_free);
    for (X509* certificate : refused) X509_free(certificate);
  }
};

namespace {

struct TrustState {
  std::mutex mutex;
  bool open = false;
  bool stale = true;
  std::shared_ptr<const SystemTrust> current;
  uint64_t lastGeneration = 0;  // never reset, so a generation names one read for good
};

// Never destroyed, as the CA stores: a destructor at exit could run after OpenSSL's clean-up.
TrustState& trustState() noexcept {
  alignas(TrustState) static unsigned char storage[sizeof(TrustState)];
  static TrustState* const instance = new (storage) TrustState();
  return *instance;
}

// Null for a blob OpenSSL cannot read as one whole certificate: a system store may hold
// anything, and one bad entry costs only itself.
X509* decode(const std::string& der) {
  if (der.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(der.data());
  X509* certificate = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
  if (certificate != nullptr &&
      in != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(certificate);
    return nullptr;
  }
  return certificate;
}

void readInto(SystemTrust& trust) {
  trust.anchors = X509_STORE_new();
  trust.intermediates = sk_X509_new_null();
  if (trust.anchors == nullptr || trust.intermediates == nullptr) throw std::bad_alloc();
  platform::SystemCertificates system;
  if (platform::readSystemCertificates(system)) {
    // X509_STORE_set_default_paths reads SSL_CERT_FILE (or the default file) now and looks
    // certificates up in SSL_CERT_DIR (or the default folder) by name when a chain needs them.
    if (system.openSslDefaults) X509_STORE_set_default_paths(trust.anchors);
    for (const std::string& der : system.anchors) {
      if (X509* certificate = decode(der)) {
        X509_STORE_add_cert(trust.anchors, certificate);  // takes its own reference
        X509_free(certificate);
      }
    }
    for (const std::string& der : system.intermediates) {
      if (X509* certificate = decode(der)) {
        if (sk_X509_push(trust.intermediates, certificate) == 0) {
          X509_free(certificate);
          throw std::bad_alloc();
        }
      }
    }
    trust.refused.reserve(system.refused.size());
    for (const std::string& der : system.refused) {
      if (X509* certificate = decode(der)) trust.refused.push_back(certificate);
    }
  }
  // The flags the caller's store has: the system's roots are anchors, tried first.
  X509_STORE_set_flags(trust.anchors, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  // Missing default files and bad entries leave errors behind where libcurl would take them
  // for its own.
  ERR_clear_error();
}

bool refusedIn(const SystemTrust& trust, STACK_OF(X509) * chain) noexcept {
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* link = sk_X509_value(chain, i);
    for (X509* refused : trust.refused) {
      if (X509_cmp(link, refused) == 0) return true;
    }
  }
  return false;
}

// The second opinion: the same leaf, the same untrusted certificates and the same parameters
// as `context`, against the system's roots. X509_V_OK or the reason it failed; the chain it
// built replaces the one of `context` when it succeeds.
int verifyAgainstAnchors(X509_STORE_CTX* context, STACK_OF(X509) * untrusted,
                         const SystemTrust& trust) noexcept {
  X509_STORE_CTX* second = X509_STORE_CTX_new();
  if (second == nullptr) return X509_V_ERR_OUT_OF_MEM;
  int result = X509_V_ERR_OUT_OF_MEM;
  if (X509_STORE_CTX_init(second, trust.anchors, X509_STORE_CTX_get0_cert(context), untrusted) ==
          1 &&
      X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(second),
                             X509_STORE_CTX_get0_param(context)) == 1) {
    const int sslIndex = SSL_get_ex_data_X509_STORE_CTX_idx();
    X509_STORE_CTX_set_ex_data(second, sslIndex, X509_STORE_CTX_get_ex_data(context, sslIndex));
    X509_STORE_CTX_set_verify_cb(second, X509_STORE_CTX_get_verify_cb(context));
    if (X509_verify_cert(second) == 1) {
      if (refusedIn(trust, X509_STORE_CTX_get0_chain(second))) {
        result = X509_V_ERR_CERT_REJECTED;
      } else {
        result = X509_V_OK;
        X509_STORE_CTX_set0_verified_chain(context, X509_STORE_CTX_get1_chain(second));
      }
    } else {
      result = X509_STORE_CTX_get_error(second);
    }
  }
  X509_STORE_CTX_free(second);
  return result;
}

}  // namespace

std::shared_ptr<const SystemTrust> currentSystemTrust() {
  TrustState& state = trustState();
  std::shared_ptr<const SystemTrust> dropped;  // freed after the lock is let go
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.open) return nullptr;
  const auto now = std::chrono::steady_clock::now();
  if (state.current != nullptr && !state.stale &&
      now - state.current->readAt < kSystemTrustLifetime) {
    return state.current;
  }
  // Read with the lock held: the requests that find the trust stale read it once between them.
  auto fresh = std::make_shared<SystemTrust>();
  readInto(*fresh);
  fresh->generation = ++state.lastGeneration;
  fresh->readAt = now;
  dropped = std::move(state.current);
  state.current = fresh;
  state.stale = false;
  return state.current;
}

uint64_t systemTrustGeneration(const SystemTrust& trust) noexcept {
  return trust.generation;
}

int verifyWithSystemTrust(X509_STORE_CTX* context, const SystemTrust& trust) noexcept {
  STACK_OF(X509)* peer = X509_STORE_CTX_get0_untrusted(context);
  STACK_OF(X509)* untrusted = peer != nullptr ? sk_X509_dup(peer) : sk_X509_new_null();
  bool built = untrusted != nullptr;
  for (int i = 0; built && i < sk_X509_num(trust.intermediates); ++i) {
    built = sk_X509_push(untrusted, sk_X509_value(trust.intermediates, i)) > 0;
  }
  if (!built) {
    sk_X509_free(untrusted);
    X509_STORE_CTX_set_error(context, X509_V_ERR_OUT_OF_MEM);
    return 0;
  }
  X509_STORE_CTX_set0_untrusted(context, untrusted);
  int result = X509_V_OK;
  if (X509_verify_cert(context) == 1) {
    if (refusedIn(trust, X509_STORE_CTX_get0_chain(context))) result = X509_V_ERR_CERT_REJECTED;
  } else {
    const int own = X509_STORE_CTX_get_error(context);
    result = verifyAgainstAnchors(context, untrusted, trust);
    // Neither trusts it: the reason the caller's own store gives, as without the flag, unless
    // the system refuses the certificate outright.
    if (result != X509_V_OK && result != X509_V_ERR_CERT_REJECTED) result = own;
  }
  X509_STORE_CTX_set0_untrusted(context, peer);
  sk_X509_free(untrusted);
  ERR_clear_error();
  X509_STORE_CTX_set_error(context, result);
  return result == X509_V_OK ? 1 : 0;
}

void markSystemTrustStale() noexcept {
  TrustState& state = trustState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.stale = true;
}

void openSystemTrust() noexcept {
  TrustState& state = trustState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.open = true;
  state.stale = true;
}

void closeSystemTrust() noexcept {
  std::shared_ptr<const SystemTrust> released;
  TrustState& state = trustState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.open = false;
  released = std::move(state.current);
}

}  // namespace vqx
