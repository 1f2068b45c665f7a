// The caller's proxy: validation and storage (setProxySettings), the per-request copy and
// the options it puts on an easy handle. The store is the one process-wide value that may
// change while requests run: it is read and written only under the platform's proxy lock.
#pragma once

#include <curl/curl.h>

#include <cstdint>

#include "VantQixRestClient.h"

namespace vqx {

// Proxy settings as stored by setProxySettings: masked by `pad` when proxyScrambled is 1.
struct ProxyStore {
  int32_t proxyScrambled;
  int32_t activeProxyFlags;
  ProxySettings settings;
  unsigned char pad[sizeof(ProxySettings)];
};

// The one store. Caller must hold the proxy lock (vqx::platform::ProxyLockGuard).
ProxyStore& proxyStoreLocked() noexcept;

// One request's private, unmasked copy of the stored settings; wiped when it goes.
class ProxyCopy {
 public:
  ProxyCopy() noexcept;
  ~ProxyCopy();
  ProxyCopy(const ProxyCopy&) = delete;
  ProxyCopy& operator=(const ProxyCopy&) = delete;

  // Copies the store out under the proxy lock and unmasks the copy. activeFlags is 0 when no
  // proxy is stored.
  void take() noexcept;
  void wipe() noexcept;

  int32_t activeFlags = 0;
  ProxySettings settings;
};

// Validates and stores `settings` (null or flags 0: no proxy). VQX_OK, VQX_E_INVALID_ARG,
// VQX_E_PROXY_MODE or VQX_E_RANDOM (no pad for the password); a refused record leaves the stored
// one in force.
int storeProxySettings(const ProxySettings* settings) noexcept;

// Wipes the store under the proxy lock: no proxy is in force afterwards (deinit).
void forgetProxySettings() noexcept;

// Proxy host, port and authentication options of one transfer.
void applyProxy(CURL* handle, const ProxySettings& settings);

// CURLOPT_PROXYUSERPWD from the escaped user and password; every buffer is wiped.
void setProxyCredentials(CURL* handle, const ProxySettings& settings);

}  // namespace vqx
