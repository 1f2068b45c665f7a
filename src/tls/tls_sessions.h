// TLS sessions resumed across calls: a curl share handle that holds the TLS sessions and the
// resolved host names of the requests of one route and one trust, with a lock per kind of
// shared data. No connection and no easy handle is shared; a request only resumes the TLS
// session of an earlier one and finds the names it resolved. Plain-HTTP requests get a share
// of their own per route, for the names alone.
//
// A resumed session skips the check of the server's certificate, and libcurl's own session
// key holds neither the content of the CA store nor the proxy. So each cache serves one key
// alone: one version of one CA bundle, one verify setting, one proxy route. A request with
// another key gets another cache (at most kMaxTlsSessionCaches are kept, the least recently
// used goes first); a setConfiguration that changes the trust drops them all; and a cache that has
// served for kTlsSessionLifetime is replaced by an empty one, so that no session is resumed longer
// than that after the full handshake that checked the certificate.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tls/proxy_route.h"

namespace vqx {

constexpr std::chrono::seconds kTlsSessionLifetime{3600};
constexpr std::size_t kMaxTlsSessionCaches = 8;

// What the sessions of one cache have in common beyond what libcurl itself compares.
struct TlsSessionKey {
  bool tls = true;  // false: a plain-HTTP request, which shares only names
  bool verify = true;
  uint64_t trustGeneration = 0;        // CaStoreLease::trustGeneration()
  uint64_t systemTrustGeneration = 0;  // systemTrustGeneration(), 0 without the system's trust
  ProxyRoute route;

  bool operator==(const TlsSessionKey& other) const {
    return tls == other.tls && verify == other.verify && trustGeneration == other.trustGeneration &&
           systemTrustGeneration == other.systemTrustGeneration && route == other.route;
  }
};

class TlsSessionCache {
 public:
  // Null when libcurl gives no share handle or cannot share TLS sessions.
  static std::shared_ptr<TlsSessionCache> create();
  ~TlsSessionCache();
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  // For CURLOPT_SHARE. Every easy handle must let go of it before the cache goes.
  CURLSH* share() const noexcept { return share_; }

 private:
  TlsSessionCache() = default;
  static void lock(CURL* handle, curl_lock_data data, curl_lock_access access, void* cache);
  static void unlock(CURL* handle, curl_lock_data data, void* cache);

  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

// The cache for a request with `key`: the one kept for it, or a new one. Null
// while the caches are closed (before init, after deinit) or when no cache can be made: the
// request then makes a full handshake. Throws std::bad_alloc.
std::shared_ptr<TlsSessionCache> tlsSessionCacheFor(const TlsSessionKey& key);

// Drops every cache: the trust in force changed (noteConfigurationChanged, tls_context.h).
void dropTlsSessionCaches() noexcept;

// initZULRestClient opens, deinitZULRestClient closes: the caches go at once, or each with
// the last request that still uses it.
void openTlsSessionCaches() noexcept;
void closeTlsSessionCaches() noexcept;

// The age at which a cache is replaced; kTlsSessionLifetime unless a test shortens it.
void setTlsSessionLifetime(std::chrono::steady_clock::duration lifetime) noexcept;

}  // namespace vqx
