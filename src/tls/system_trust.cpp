// The system trust's read on its worker, its lifetime and the verification of a chain against
// it.
#include "tls/system_trust.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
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
  std::condition_variable readEnded;
  bool open = false;
  // setConfiguration asked for a new read: requests wait for one that started after it.
  bool stale = true;
  uint64_t staleMarks = 0;
  bool reading = false;
  uint64_t readsEnded = 0;
  bool lastReadFailed = false;  // out of memory
  // Set by closeSystemTrust: the running read gives up and its result is dropped.
  std::atomic<bool> stop{false};
  std::thread worker;  // the running read, or the last one until it is joined
  std::shared_ptr<const SystemTrust> current;
  uint64_t lastGeneration = 0;  // never reset, so a generation names one read for good
  std::chrono::steady_clock::duration lifetime = kSystemTrustLifetime;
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

// The file every OpenSSL program takes its roots from: SSL_CERT_FILE, else the built-in one.
const char* openSslRootFile() noexcept {
  const char* named = std::getenv(X509_get_default_cert_file_env());
  return named != nullptr ? named : X509_get_default_cert_file();
}

// The roots' file as OpenSSL's default loading takes it: every certificate and revocation list
// of its PEM blocks. False when it holds more than the system's cap, or at a stop.
bool addRootFile(X509_STORE* anchors, const std::string& pem, const std::atomic<bool>& stop) {
  if (pem.empty()) return true;
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return false;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (in == nullptr) throw std::bad_alloc();
  STACK_OF(X509_INFO)* blocks = PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  // A file OpenSSL cannot read is no roots, as its own loading leaves it.
  if (blocks == nullptr) return true;
  const int count = sk_X509_INFO_num(blocks);
  bool whole = static_cast<std::size_t>(count) <= platform::kMaxSystemCertificates;
  for (int i = 0; whole && i < count; ++i) {
    // Each add is a sorted insert: a big file is the read's main cost, and a stop is seen here.
    if (stop.load(std::memory_order_relaxed)) whole = false;
    const X509_INFO* block = sk_X509_INFO_value(blocks, i);
    if (whole && block->x509 != nullptr) X509_STORE_add_cert(anchors, block->x509);
    if (whole && block->crl != nullptr) X509_STORE_add_crl(anchors, block->crl);
  }
  sk_X509_INFO_pop_free(blocks, X509_INFO_free);
  return whole;
}

void readInto(SystemTrust& trust, const std::atomic<bool>& stop) {
  trust.anchors = X509_STORE_new();
  trust.intermediates = sk_X509_new_null();
  if (trust.anchors == nullptr || trust.intermediates == nullptr) throw std::bad_alloc();
  platform::SystemCertificates system;
  if (platform::readSystemCertificates(system, openSslRootFile(), stop)) {
    if (system.openSslDefaults) {
      if (addRootFile(trust.anchors, system.rootFile, stop)) {
        // The folder (SSL_CERT_DIR, else the built-in one) is looked up by subject hash when a
        // chain needs it, as OpenSSL's default paths do.
        X509_LOOKUP* folder = X509_STORE_add_lookup(trust.anchors, X509_LOOKUP_hash_dir());
        if (folder == nullptr) throw std::bad_alloc();
        X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
      } else {
        // Too many, or stopped: no system roots at all rather than some of them.
        X509_STORE_free(trust.anchors);
        trust.anchors = X509_STORE_new();
        if (trust.anchors == nullptr) throw std::bad_alloc();
      }
    }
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

// A read, its result handed to every waiting request.
void readAndHandOver(uint64_t staleMarksAtStart, std::chrono::steady_clock::time_point startedAt) {
  TrustState& state = trustState();
  std::shared_ptr<SystemTrust> fresh;
  bool failed = false;
  try {
    fresh = std::make_shared<SystemTrust>();
    readInto(*fresh, state.stop);
  } catch (...) {
    fresh.reset();
    failed = true;
  }
  std::shared_ptr<const SystemTrust> dropped;  // freed after the lock is let go
  std::lock_guard<std::mutex> lock(state.mutex);
  state.reading = false;
  state.lastReadFailed = failed;
  if (fresh != nullptr && state.open && !state.stop.load()) {
    fresh->generation = ++state.lastGeneration;
    fresh->readAt = startedAt;
    dropped = std::move(state.current);
    state.current = std::move(fresh);
    // A setConfiguration during the read asked for one that starts after it.
    state.stale = state.staleMarks != staleMarksAtStart;
  }
  ++state.readsEnded;
  state.readEnded.notify_all();
}

// The worker's one task.
void runRead(uint64_t staleMarksAtStart, std::chrono::steady_clock::time_point startedAt) {
  readAndHandOver(staleMarksAtStart, startedAt);
  // Last, after every store this thread freed: its own OpenSSL state goes with it, which a
  // static OpenSSL in a DLL learns of by no other means.
  OPENSSL_thread_stop();
}

// With the lock held and no read running.
void startRead(TrustState& state) {
  // The last read's thread has ended its work (it let go of the lock for the last time).
  if (state.worker.joinable()) state.worker.join();
  try {
    state.worker = std::thread(&runRead, state.staleMarks, std::chrono::steady_clock::now());
  } catch (const std::system_error&) {
    throw std::bad_alloc();  // no thread to be had: as out of memory
  }
  state.reading = true;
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

const char* const kSystemTrustTimeoutText =
    "Timeout was reached while reading the system's certificate stores";

SystemTrustWait awaitSystemTrust(const Deadline& waitUntil) {
  TrustState& state = trustState();
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    if (!state.open) return {};
    const bool usable = state.current != nullptr && !state.stale;
    if (usable && std::chrono::steady_clock::now() - state.current->readAt < state.lifetime) {
      return {state.current, false};
    }
    if (!state.reading) startRead(state);
    // Only older than its lifetime: the previous trust serves while the new read runs.
    if (usable) return {state.current, false};
    const uint64_t ended = state.readsEnded;
    const auto readEnded = [&state, ended] { return state.readsEnded != ended || !state.open; };
    if (!waitUntil.bounded()) {
      state.readEnded.wait(lock, readEnded);
    } else if (!state.readEnded.wait_until(lock, waitUntil.at(), readEnded)) {
      SystemTrustWait late;
      late.timedOut = true;
      return late;
    }
    if (state.open && state.lastReadFailed) throw std::bad_alloc();
    // Round again: the read that ended may have started before a setConfiguration.
  }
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
  ++state.staleMarks;
}

void openSystemTrust() noexcept {
  TrustState& state = trustState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.open = true;
  state.stale = true;
  state.stop.store(false);
}

void closeSystemTrust() noexcept {
  std::shared_ptr<const SystemTrust> released;
  std::thread worker;
  TrustState& state = trustState();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.open = false;
    state.stop.store(true);
    released = std::move(state.current);
    worker = std::move(state.worker);
    state.readEnded.notify_all();
  }
  // Without the lock, which the read takes to hand over its result. After this no thread of
  // the library's runs, so that the library may be unloaded.
  if (worker.joinable()) worker.join();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.reading = false;
}

namespace system_trust_detail {

void setLifetimeForTests(std::chrono::milliseconds lifetime) noexcept {
  TrustState& state = trustState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.lifetime = lifetime;
}

bool waitForReadForTests(std::chrono::milliseconds limit) {
  TrustState& state = trustState();
  std::unique_lock<std::mutex> lock(state.mutex);
  return state.readEnded.wait_for(lock, limit, [&state] { return !state.reading; });
}

}  // namespace system_trust_detail

}  // namespace vqx
