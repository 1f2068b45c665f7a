// The caller's proxy: validation and storage (setProxySettings), the per-request copy and
// the options it puts on an easy handle. The store is the one process-wide value that may
// change while requests run: it is read and written only under the platform's proxy lock.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "VantQixRestClient.h"
#include "tls/proxy_route.h"
#include "transport/system_proxy.h"

namespace vqx {

// Proxy settings as stored by setProxySettings: masked by `pad` when scrambled. The record's
// layout is fixed; its flag word is read and written as a bool.
struct ProxyStore {
  int32_t proxyScrambled;
  int32_t activeProxyFlags;
  ProxySettings settings;
  unsigned char pad[sizeof(ProxySettings)];

  bool scrambled() const noexcept { return proxyScrambled != 0; }
  void setScrambled(bool value) noexcept { proxyScrambled = value ? 1 : 0; }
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
  // The settings go over and `other` is wiped: one clear copy at a time.
  ProxyCopy(ProxyCopy&& other) noexcept;
  ProxyCopy& operator=(ProxyCopy&& other) noexcept;

  // Copies the store out under the proxy lock and unmasks the copy. activeFlags() is 0 when
  // no proxy is stored.
  void take() noexcept;
  // take(), and when no proxy is in force from the store, `system` if it names one: reached
  // with the signed-in user's own credentials (Negotiate or NTLM), never Basic.
  void take(const SystemProxy& system) noexcept;
  void wipe() noexcept;

  // A proxy is stored and enabled, with a host and a port: the request goes through it.
  bool inForce() const noexcept;
  int32_t activeFlags() const noexcept { return activeFlags_; }
  const ProxySettings& settings() const noexcept { return settings_; }
  // The proxy part of the request's route; a default route when no proxy is in force.
  ProxyRoute route() const;
  // Proxy host, port and authentication options of one transfer; CURLOPT_NOPROXY "" so that
  // the proxy holds for every host. With no proxy in force, CURLOPT_PROXY "": none at all.
  void apply(CURL* handle) const;

 private:
  int32_t activeFlags_ = 0;
  bool system_ = false;
  ProxySettings settings_;
};

// Validates and stores `settings` (null or flags 0: no proxy). VQX_OK, VQX_E_INVALID_ARG,
// VQX_E_PROXY_MODE or VQX_E_RANDOM (no pad for the password); a refused record leaves the stored
// one in force.
int storeProxySettings(const ProxySettings* settings) noexcept;

// Wipes the store under the proxy lock: no proxy is in force afterwards (deinit).
void forgetProxySettings() noexcept;

// CURLOPT_PROXYUSERNAME and CURLOPT_PROXYPASSWORD from the escaped user and password; every
// buffer is wiped.
void setProxyCredentials(CURL* handle, const ProxySettings& settings);

}  // namespace vqx
