// The CA bundle's one read, the version check per request and the pool of leased stores.
// Loading uses the very call libcurl makes for CURLOPT_CAINFO, so that a file libcurl would
// refuse is refused here too, and one it would accept gives the same certificates.
#include "transport/ca_store.h"

#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/file_identity.h"

namespace vqx {
namespace ca_store_detail {
namespace {

// Idle stores kept for reuse; beyond this many requests at once, a store is copied for a
// request and freed after it.
constexpr std::size_t kMaxIdleStores = 64;

}  // namespace

// One version of one file, read once.
struct Bundle {
  std::string path;
  platform::FileIdentity identity;
  bool present = false;    // the path named something that could be looked at
  bool withStore = false;  // the file was read (else only its version is tracked)
  bool readable = false;   // and OpenSSL took it as a CA file
  uint64_t generation = 0;
  std::vector<X509*> certificates;
  std::vector<X509_CRL*> revocations;

  std::mutex poolMutex;
  std::vector<X509_STORE*> idle;

  Bundle() { idle.reserve(kMaxIdleStores); }
  ~Bundle() {
    for (X509_STORE* store : idle) X509_STORE_free(store);
    for (X509* certificate : certificates) X509_free(certificate);
    for (X509_CRL* revocation : revocations) X509_CRL_free(revocation);
  }
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // Null when OpenSSL runs out of memory.
  X509_STORE* copyStore() const {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    bool complete = true;
    for (X509* certificate : certificates) complete &= X509_STORE_add_cert(store, certificate) == 1;
    for (X509_CRL* revocation : revocations) complete &= X509_STORE_add_crl(store, revocation) == 1;
    // The flags libcurl sets on the store it loads itself: an intermediate certificate in the
    // bundle is a trust anchor of its own, and the bundle's certificates are tried first.
    complete &=
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST) == 1;
    ERR_clear_error();
    if (!complete) {
      X509_STORE_free(store);
      return nullptr;
    }
    return store;
  }

  X509_STORE* take() {
    {
      std::lock_guard<std::mutex> lock(poolMutex);
      if (!idle.empty()) {
        X509_STORE* store = idle.back();
        idle.pop_back();
        return store;
      }
    }
    return copyStore();
  }

  void giveBack(X509_STORE* store) noexcept {
    {
      std::lock_guard<std::mutex> lock(poolMutex);
      if (idle.size() < kMaxIdleStores) {
        idle.push_back(store);  // within the reserved capacity: cannot throw
        return;
      }
    }
    X509_STORE_free(store);
  }
};

namespace {

struct Stores {
  std::mutex mutex;
  bool open = false;
  std::shared_ptr<Bundle> current;
  uint64_t lastGeneration = 0;  // never reset, so a generation names one version for good
};

// Never destroyed: a destructor at exit could run after OpenSSL's own clean-up. Built in
// static storage, so that making it cannot fail.
Stores& stores() noexcept {
  alignas(Stores) static unsigned char storage[sizeof(Stores)];
  static Stores* const instance = new (storage) Stores();
  return *instance;
}

// A file that was there but could not be read is tried again: on Windows a file that is being
// replaced can refuse to open for a moment, and that moment must not stand for the version.
bool matches(const Bundle* bundle, const char* path, const platform::FileIdentity& identity,
             bool present, bool withStore) {
  return bundle != nullptr && bundle->path == path && bundle->present == present &&
         bundle->identity == identity && (bundle->withStore || !withStore) &&
         !(withStore && present && !bundle->readable);
}

// Reads the certificates and revocation lists that libcurl would put into its store.
void readFile(Bundle& bundle) {
  X509_STORE* loaded = X509_STORE_new();
  if (loaded == nullptr) throw std::bad_alloc();
#if OPENSSL_VERSION_MAJOR >= 3
  const bool read = X509_STORE_load_file(loaded, bundle.path.c_str()) == 1;
#else
  const bool read = X509_STORE_load_locations(loaded, bundle.path.c_str(), nullptr) == 1;
#endif
  // An unreadable file leaves errors behind in this thread's queue, where libcurl would
  // take them for its own.
  ERR_clear_error();
  if (read) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(loaded);
    const int count = sk_X509_OBJECT_num(objects);
    try {
      bundle.certificates.reserve(static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) {
        X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
        if (X509* certificate = X509_OBJECT_get0_X509(object)) {
          bundle.certificates.push_back(certificate);
          X509_up_ref(certificate);
        } else if (X509_CRL* revocation = X509_OBJECT_get0_X509_CRL(object)) {
          bundle.revocations.push_back(revocation);
          X509_CRL_up_ref(revocation);
        }
      }
    } catch (...) {
      X509_STORE_free(loaded);
      throw;
    }
  }
  X509_STORE_free(loaded);
  bundle.readable = read;
}

}  // namespace
}  // namespace ca_store_detail

using ca_store_detail::Bundle;

CaStoreLease::~CaStoreLease() {
  giveBack();
}

CaStoreLease::CaStoreLease(CaStoreLease&& other) noexcept
    : bundle_(std::move(other.bundle_)), store_(other.store_), generation_(other.generation_) {
  other.store_ = nullptr;
  other.generation_ = 0;
}

CaStoreLease& CaStoreLease::operator=(CaStoreLease&& other) noexcept {
  if (this != &other) {
    giveBack();
    bundle_ = std::move(other.bundle_);
    store_ = other.store_;
    generation_ = other.generation_;
    other.store_ = nullptr;
    other.generation_ = 0;
  }
  return *this;
}

void CaStoreLease::giveBack() noexcept {
  if (store_ != nullptr) bundle_->giveBack(store_);
  store_ = nullptr;
  bundle_.reset();
  generation_ = 0;
}

CaStoreLease leaseCaStore(const char* path, bool withStore) {
  CaStoreLease lease;
  if (path == nullptr) return lease;
  platform::FileIdentity identity;
  bool present = platform::readFileIdentity(path, identity);

  ca_store_detail::Stores& stores = ca_store_detail::stores();
  std::shared_ptr<Bundle> bundle;
  {
    std::lock_guard<std::mutex> lock(stores.mutex);
    if (!stores.open) return lease;
    if (!ca_store_detail::matches(stores.current.get(), path, identity, present, withStore)) {
      // Another request may have read a newer version since this one looked: look again, so
      // that an older look never brings back an older version.
      present = platform::readFileIdentity(path, identity);
      if (!ca_store_detail::matches(stores.current.get(), path, identity, present, withStore)) {
        auto fresh = std::make_shared<Bundle>();
        fresh->path = path;
        fresh->identity = identity;
        fresh->present = present;
        fresh->withStore = withStore;
        fresh->generation = stores.lastGeneration + 1;
        if (withStore && present) ca_store_detail::readFile(*fresh);
        stores.lastGeneration = fresh->generation;
        stores.current = std::move(fresh);
      }
    }
    bundle = stores.current;
  }

  if (withStore && bundle->readable) {
    lease.store_ = bundle->take();
    if (lease.store_ == nullptr) throw std::bad_alloc();
  }
  lease.generation_ = bundle->generation;
  lease.bundle_ = std::move(bundle);
  return lease;
}

void openCaStores() noexcept {
  ca_store_detail::Stores& stores = ca_store_detail::stores();
  std::lock_guard<std::mutex> lock(stores.mutex);
  stores.open = true;
}

void closeCaStores() noexcept {
  std::shared_ptr<Bundle> released;
  {
    ca_store_detail::Stores& stores = ca_store_detail::stores();
    std::lock_guard<std::mutex> lock(stores.mutex);
    stores.open = false;
    released = std::move(stores.current);
  }
  // Freed here unless a request still holds a lease; then by that request.
}

}  // namespace vqx
