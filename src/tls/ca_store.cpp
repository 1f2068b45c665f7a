// The CA bundles' reads, the version check per request and the pools of leased stores.
// Loading does what libcurl's loader for CURLOPT_CAINFO does, so that a file libcurl would
// refuse is refused here too, and one it would accept gives the same certificates.
#include "tls/ca_store.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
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

// Files read and kept while their identity holds, whether in use or not: a program that
// switches between a few bundles reads each once.
constexpr std::size_t kMaxKeptBundles = 4;
// Reads of a file that changed while it was read, or that is busy being replaced, before the
// request goes on with what it has.
constexpr int kReadAttempts = 5;
constexpr std::chrono::milliseconds kRetryPause{10};
// Far above any real bundle (Debian's, 145 certificates, is about 200 KB); a larger file is
// refused as unreadable rather than held in memory.
constexpr std::size_t kMaxBundleBytes = 64u * 1024 * 1024;
// The cap in PEM blocks: OpenSSL 3.0 keeps a store's objects sorted and adds them one by one,
// so a store's cost grows with the square of its size. 2,000 certificates cost about 0.3 s to
// read and 60 ms per copy of the store; 100,000 would cost minutes.
constexpr std::size_t kMaxBundleBlocks = kMaxCaBundleBlocks;

// A read in progress of one version of a file: requests that need the same version wait for
// it rather than read the file once more each.
struct Reading {
  platform::FileIdentity identity;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

struct Stores {
  std::mutex mutex;  // held for look-ups only, never while a file is read
  bool open = false;
  std::vector<std::shared_ptr<Bundle>> kept;  // read whole; the most recently used last
  std::shared_ptr<Bundle> failed;             // the last file that could not be used
  std::shared_ptr<Bundle> lastGood;           // the last file read whole
  std::vector<std::shared_ptr<Reading>> reading;
  uint64_t lastGeneration = 0;  // never reset, so a generation names one version for good
};

std::atomic<void (*)(const char*)> readObserver{nullptr};

// Never destroyed: a destructor at exit could run after OpenSSL's own clean-up. Built in
// static storage, so that making it cannot fail.
Stores& stores() noexcept {
  alignas(Stores) static unsigned char storage[sizeof(Stores)];
  static Stores* const instance = new (storage) Stores();
  return *instance;
}

// By the file's identity, not by the path's text: another name for the same file is the same
// trust, and the same name after a change of folder or of the file is another.
std::shared_ptr<Bundle> findKept(Stores& stores, const platform::FileIdentity& identity,
                                 bool withStore) {
  for (std::size_t i = 0; i < stores.kept.size(); ++i) {
    std::shared_ptr<Bundle> bundle = stores.kept[i];
    if (bundle->identity == identity && (bundle->withStore || !withStore)) {
      stores.kept.erase(stores.kept.begin() + static_cast<std::ptrdiff_t>(i));
      stores.kept.push_back(bundle);  // within the reserved capacity: cannot throw
      return bundle;
    }
  }
  return nullptr;
}

void keep(Stores& stores, const std::shared_ptr<Bundle>& bundle, std::shared_ptr<Bundle>& dropped) {
  stores.kept.reserve(kMaxKeptBundles + 1);
  stores.kept.push_back(bundle);
  if (stores.kept.size() > kMaxKeptBundles) {
    dropped = std::move(stores.kept.front());
    stores.kept.erase(stores.kept.begin());
  }
}

// The PEM blocks in `pem`, counted up to one past `limit`.
std::size_t pemBlocks(const std::string& pem, std::size_t limit) noexcept {
  static const char kBegin[] = "-----BEGIN ";
  std::size_t count = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos && count <= limit;
       at = pem.find(kBegin, at + sizeof kBegin - 1)) {
    ++count;
  }
  return count;
}

// Reads the certificates and revocation lists that libcurl would put into its store from the
// same file: the PEM reading and the adding of CURLOPT_CAINFO's loader, over bytes read here.
void readCertificates(Bundle& bundle, const std::string& pem) {
  X509_STORE* loaded = X509_STORE_new();
  if (loaded == nullptr) throw std::bad_alloc();
  bool read = false;
  if (pem.size() <= static_cast<std::size_t>(INT_MAX)) {
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    STACK_OF(X509_INFO)* infos =
        in != nullptr ? PEM_X509_INFO_read_bio(in, nullptr, nullptr, const_cast<char*>(""))
                      : nullptr;
    BIO_free(in);
    if (infos != nullptr) {
      int count = 0;
      bool added = true;
      for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) {
          added &= X509_STORE_add_cert(loaded, info->x509) == 1;
          ++count;
        }
        if (info->crl != nullptr) {
          added &= X509_STORE_add_crl(loaded, info->crl) == 1;
          ++count;
        }
      }
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
      read = added && count > 0;
    }
  }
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

bool CaStoreLease::namesAFile() const noexcept {
  return bundle_ != nullptr && bundle_->present;
}

void CaStoreLease::giveBack() noexcept {
  if (store_ != nullptr) bundle_->giveBack(store_);
  store_ = nullptr;
  bundle_.reset();
  generation_ = 0;
}

namespace ca_store_detail {
namespace {

// Bundles let go of under the lock, freed after it.
using Dropped = std::vector<std::shared_ptr<Bundle>>;

// Called with the lock held.
std::shared_ptr<Bundle> freshBundle(Stores& stores, const char* path,
                                    const platform::FileIdentity& identity, bool present,
                                    bool withStore) {
  auto fresh = std::make_shared<Bundle>();
  fresh->path = path;
  fresh->identity = identity;
  fresh->present = present;
  fresh->withStore = withStore;
  fresh->generation = ++stores.lastGeneration;
  return fresh;
}

bool failedAlready(const Stores& stores, const char* path, const platform::FileIdentity& identity,
                   bool present, bool withStore) {
  return stores.failed != nullptr && stores.failed->present == present &&
         stores.failed->identity == identity && stores.failed->withStore == withStore &&
         stores.failed->path == path;
}

// Called with the lock held. The same failure again keeps its generation, so that it takes no
// further session cache.
std::shared_ptr<Bundle> noteFailure(Stores& stores, const char* path,
                                    const platform::FileIdentity& identity, bool present,
                                    bool withStore, Dropped& dropped) {
  if (!failedAlready(stores, path, identity, present, withStore)) {
    dropped.push_back(std::move(stores.failed));  // within the reserved capacity
    stores.failed = freshBundle(stores, path, identity, present, withStore);
  }
  return stores.failed;
}

// One request's turn to read a version of a file; the requests waiting for it go on when the
// turn ends, however it ends.
class ReadingTurn {
 public:
  ReadingTurn(Stores& stores, std::shared_ptr<Reading> reading)
      : stores_(stores), reading_(std::move(reading)) {}
  ~ReadingTurn() {
    if (reading_ == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(stores_.mutex);
      auto& list = stores_.reading;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] == reading_) {
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(reading_->mutex);
      reading_->done = true;
    }
    reading_->finished.notify_all();
  }
  ReadingTurn(const ReadingTurn&) = delete;
  ReadingTurn& operator=(const ReadingTurn&) = delete;

 private:
  Stores& stores_;
  std::shared_ptr<Reading> reading_;
};

void waitFor(Reading& reading) {
  std::unique_lock<std::mutex> lock(reading.mutex);
  // The read it waits for is bounded: opened without waiting, capped in bytes and in blocks.
  reading.finished.wait(lock, [&] { return reading.done; });
}

// The bundle in force for `path`, read if no kept one has its identity; null once the stores
// are closed. The lock is held for look-ups only: a request whose bundle is kept never waits
// for the read of another file or of another version of its own. Requests that find the same
// new version read it once between them; one whose read failed is not read again while its
// identity stays.
std::shared_ptr<Bundle> bundleFor(Stores& stores, const char* path, bool withStore,
                                  Dropped& dropped) {
  platform::FileIdentity identity;
  bool present = false;
  bool waited = false;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (attempt > 0 && !waited) std::this_thread::sleep_for(kRetryPause);
    waited = false;
    present = platform::readFileIdentity(path, identity);
    std::shared_ptr<Reading> other;
    std::shared_ptr<Reading> mine;
    {
      std::lock_guard<std::mutex> lock(stores.mutex);
      if (!stores.open) return nullptr;
      if (present) {
        if (std::shared_ptr<Bundle> kept = findKept(stores, identity, withStore)) return kept;
      }
      if (failedAlready(stores, path, identity, present, withStore)) return stores.failed;
      if (!withStore) {
        // Only the version is tracked: libcurl reads the file.
        if (!present) return noteFailure(stores, path, identity, present, withStore, dropped);
        std::shared_ptr<Bundle> fresh = freshBundle(stores, path, identity, present, withStore);
        std::shared_ptr<Bundle> old;
        keep(stores, fresh, old);
        dropped.push_back(std::move(old));
        return fresh;
      }
      if (present) {
        for (const std::shared_ptr<Reading>& reading : stores.reading) {
          if (reading->identity == identity) other = reading;
        }
        if (other == nullptr) {
          mine = std::make_shared<Reading>();
          mine->identity = identity;
          stores.reading.push_back(mine);
        }
      }
    }
    if (other != nullptr) {
      waitFor(*other);
      waited = true;
      continue;
    }
    const ReadingTurn turn(stores, std::move(mine));

    std::string pem;
    platform::FileIdentity opened;
    const platform::FileRead read = platform::readWholeFile(path, kMaxBundleBytes, pem, opened);
    if (read == platform::FileRead::kBusy) continue;
    if (read != platform::FileRead::kRead) {
      std::lock_guard<std::mutex> lock(stores.mutex);
      if (!stores.open) return nullptr;
      return noteFailure(stores, path, identity, present, withStore, dropped);
    }
    if (void (*observer)(const char*) = readObserver.load()) observer(path);
    {
      std::lock_guard<std::mutex> lock(stores.mutex);
      if (!stores.open) return nullptr;
      if (std::shared_ptr<Bundle> kept = findKept(stores, opened, withStore)) return kept;
      if (failedAlready(stores, path, opened, true, withStore)) return stores.failed;
    }
    auto fresh = std::make_shared<Bundle>();
    fresh->path = path;
    fresh->identity = opened;
    fresh->present = true;
    fresh->withStore = withStore;
    if (pemBlocks(pem, kMaxBundleBlocks) <= kMaxBundleBlocks) readCertificates(*fresh, pem);
    // A file rewritten in place while it was read may have given parts of two versions.
    platform::FileIdentity after;
    if (!platform::readFileIdentity(path, after) || after != opened) continue;
    std::lock_guard<std::mutex> lock(stores.mutex);
    if (!stores.open) return nullptr;
    if (!fresh->readable) return noteFailure(stores, path, opened, true, withStore, dropped);
    if (std::shared_ptr<Bundle> kept = findKept(stores, opened, withStore)) return kept;
    fresh->generation = ++stores.lastGeneration;
    std::shared_ptr<Bundle> old;
    keep(stores, fresh, old);
    dropped.push_back(std::move(old));
    stores.lastGood = fresh;
    return fresh;
  }
  std::lock_guard<std::mutex> lock(stores.mutex);
  if (!stores.open) return nullptr;
  // A file that is being replaced, and did not read whole in the attempts: the last good read
  // of the same name stands until the new file does.
  if (withStore && stores.lastGood != nullptr && stores.lastGood->path == path) {
    return stores.lastGood;
  }
  return noteFailure(stores, path, identity, present, withStore, dropped);
}

}  // namespace

void setReadObserverForTests(void (*observer)(const char* path)) noexcept {
  readObserver.store(observer);
}

}  // namespace ca_store_detail

CaStoreLease leaseCaStore(const char* path, bool withStore) {
  CaStoreLease lease;
  if (path == nullptr) return lease;
  ca_store_detail::Stores& stores = ca_store_detail::stores();
  ca_store_detail::Dropped dropped;  // freed after the lock is let go
  dropped.reserve(4);
  std::shared_ptr<Bundle> bundle = ca_store_detail::bundleFor(stores, path, withStore, dropped);
  if (bundle == nullptr) return lease;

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
  // Moved out without allocating: a failed allocation here would end the caller's process.
  std::vector<std::shared_ptr<Bundle>> released;
  std::shared_ptr<Bundle> failed, lastGood;
  {
    ca_store_detail::Stores& stores = ca_store_detail::stores();
    std::lock_guard<std::mutex> lock(stores.mutex);
    stores.open = false;
    released.swap(stores.kept);
    failed.swap(stores.failed);
    lastGood.swap(stores.lastGood);
  }
  // Freed here unless a request still holds a lease; then by that request.
}

}  // namespace vqx
