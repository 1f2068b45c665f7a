// The current session cache, its key and age, and the share handle's locks.
#include "transport/tls_sessions.h"

#include <new>
#include <utility>

namespace vqx {
namespace {

using Clock = std::chrono::steady_clock;

// `mutex` guards all the other fields. `current` is only this table's reference: a caller that was
// handed the same shared_ptr keeps its share handle alive after the cache is replaced or closed
// here.
struct Caches {
  std::mutex mutex;
  bool open = false;
  bool configurationChanged = false;
  Clock::duration lifetime = kTlsSessionLifetime;
  std::shared_ptr<TlsSessionCache> current;
  TlsSessionKey currentKey;
  Clock::time_point currentSince;
};

// Never destroyed: a share handle freed at exit could outlive libcurl's clean-up. Built in
// static storage, so that making it cannot fail.
Caches& caches() noexcept {
  alignas(Caches) static unsigned char storage[sizeof(Caches)];
  static Caches* const instance = new (storage) Caches();
  return *instance;
}

// Both callbacks map through here, so a value at or past CURL_LOCK_DATA_LAST locks and unlocks the
// same mutex, number 0.
std::size_t lockIndex(curl_lock_data data) noexcept {
  const auto index = static_cast<std::size_t>(data);
  return index < static_cast<std::size_t>(CURL_LOCK_DATA_LAST) ? index : 0;
}

}  // namespace

std::shared_ptr<TlsSessionCache> TlsSessionCache::create() {
  std::shared_ptr<TlsSessionCache> cache(new TlsSessionCache());
  cache->share_ = curl_share_init();
  if (cache->share_ == nullptr) return nullptr;
  const bool shared =
      curl_share_setopt(cache->share_, CURLSHOPT_LOCKFUNC, &TlsSessionCache::lock) == CURLSHE_OK &&
      curl_share_setopt(cache->share_, CURLSHOPT_UNLOCKFUNC, &TlsSessionCache::unlock) ==
          CURLSHE_OK &&
      curl_share_setopt(cache->share_, CURLSHOPT_USERDATA, cache.get()) == CURLSHE_OK &&
      curl_share_setopt(cache->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  // Dropping `cache` runs the destructor, which cleans up the partly configured handle.
  if (!shared) return nullptr;
  return cache;
}

TlsSessionCache::~TlsSessionCache() {
  // Runs before the members are destroyed, because libcurl calls the lock callbacks during the
  // clean-up and they use `locks_`.
  if (share_ != nullptr) curl_share_cleanup(share_);
}

// The access kind is ignored, so shared access locks exclusively too.
void TlsSessionCache::lock(CURL*, curl_lock_data data, curl_lock_access, void* cache) {
  static_cast<TlsSessionCache*>(cache)->locks_[lockIndex(data)].lock();
}

void TlsSessionCache::unlock(CURL*, curl_lock_data data, void* cache) {
  static_cast<TlsSessionCache*>(cache)->locks_[lockIndex(data)].unlock();
}

std::shared_ptr<TlsSessionCache> tlsSessionCacheFor(const TlsSessionKey& key) {
  Caches& state = caches();
  std::shared_ptr<TlsSessionCache> replaced;  // freed after the lock is let go
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.open) return nullptr;
  const Clock::time_point now = Clock::now();
  // The age must be below the lifetime: a cache exactly as old as `lifetime` is replaced.
  if (state.current != nullptr && !state.configurationChanged && state.currentKey == key &&
      now - state.currentSince < state.lifetime) {
    return state.current;
  }
  replaced = std::move(state.current);
  state.currentKey = key;
  state.currentSince = now;
  state.configurationChanged = false;
  // When this gives null, `current` stays null and the next call tries again, whatever the key and
  // age say.
  state.current = TlsSessionCache::create();
  return state.current;
}

// Only sets a mark; the next tlsSessionCacheFor on an open state replaces the cache and clears it.
void noteConfigurationChanged() noexcept {
  Caches& state = caches();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.configurationChanged = true;
}

void openTlsSessionCaches() noexcept {
  Caches& state = caches();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.open = true;
}

void closeTlsSessionCaches() noexcept {
  // Declared outside the block so that the last reference, if this is it, goes after the mutex is
  // released.
  std::shared_ptr<TlsSessionCache> released;
  {
    Caches& state = caches();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.open = false;
    released = std::move(state.current);
  }
}

// Also applies to the current cache, since its age is compared at each lookup.
void setTlsSessionLifetime(Clock::duration lifetime) noexcept {
  Caches& state = caches();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.lifetime = lifetime;
}

}  // namespace vqx
