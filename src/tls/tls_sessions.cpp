// The session caches kept per key, their age, and the share handles' locks.
#include "tls/tls_sessions.h"

#include <new>
#include <utility>
#include <vector>

namespace vqx {
namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  TlsSessionKey key;
  std::shared_ptr<TlsSessionCache> cache;
  Clock::time_point since;
  uint64_t lastUse = 0;
};

struct Caches {
  std::mutex mutex;
  bool open = false;
  Clock::duration lifetime = kTlsSessionLifetime;
  std::vector<Entry> entries;  // at most kMaxTlsSessionCaches
  uint64_t uses = 0;
};

// Never destroyed: a share handle freed at exit could outlive libcurl's clean-up. Built in
// static storage, so that making it cannot fail.
Caches& caches() noexcept {
  alignas(Caches) static unsigned char storage[sizeof(Caches)];
  static Caches* const instance = new (storage) Caches();
  return *instance;
}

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
      curl_share_setopt(cache->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
      // Names resolved once per share and kept for libcurl's usual 60 s, instead of a resolver
      // thread and a lookup for every request.
      curl_share_setopt(cache->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  if (!shared) return nullptr;
  return cache;
}

TlsSessionCache::~TlsSessionCache() {
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void TlsSessionCache::lock(CURL*, curl_lock_data data, curl_lock_access, void* cache) {
  static_cast<TlsSessionCache*>(cache)->locks_[lockIndex(data)].lock();
}

void TlsSessionCache::unlock(CURL*, curl_lock_data data, void* cache) {
  static_cast<TlsSessionCache*>(cache)->locks_[lockIndex(data)].unlock();
}

std::shared_ptr<TlsSessionCache> tlsSessionCacheFor(const TlsSessionKey& key) {
  Caches& state = caches();
  std::shared_ptr<TlsSessionCache> dropped;  // freed after the lock is let go
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.open) return nullptr;
  const Clock::time_point now = Clock::now();
  Entry* slot = nullptr;
  for (Entry& entry : state.entries) {
    if (entry.key == key) {
      slot = &entry;
      break;
    }
  }
  if (slot != nullptr && now - slot->since < state.lifetime) {
    slot->lastUse = ++state.uses;
    return slot->cache;
  }
  if (slot == nullptr) {
    if (state.entries.size() < kMaxTlsSessionCaches) {
      state.entries.reserve(kMaxTlsSessionCaches);
      state.entries.emplace_back();
      slot = &state.entries.back();
    } else {
      slot = &state.entries.front();
      for (Entry& entry : state.entries) {
        if (entry.lastUse < slot->lastUse) slot = &entry;
      }
    }
  }
  dropped = std::move(slot->cache);
  slot->key = key;
  slot->since = now;
  slot->lastUse = ++state.uses;
  slot->cache = TlsSessionCache::create();
  return slot->cache;
}

void dropTlsSessionCaches() noexcept {
  std::vector<Entry> dropped;  // freed after the lock is let go
  Caches& state = caches();
  std::lock_guard<std::mutex> lock(state.mutex);
  dropped.swap(state.entries);
}

void openTlsSessionCaches() noexcept {
  Caches& state = caches();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.open = true;
}

void closeTlsSessionCaches() noexcept {
  std::vector<Entry> released;
  {
    Caches& state = caches();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.open = false;
    released.swap(state.entries);
  }
}

void setTlsSessionLifetime(Clock::duration lifetime) noexcept {
  Caches& state = caches();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.lifetime = lifetime;
}

}  // namespace vqx
