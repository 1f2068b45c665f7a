// The process-wide lock that guards the proxy store. It exists from load time on (statically
// initialised), so a request or a proxy change made before init or after deinit cannot touch
// a lock that is not there.
#pragma once

namespace vqx::platform {

void lockProxyLock() noexcept;
void unlockProxyLock() noexcept;

// Scoped holder of the proxy lock.
class ProxyLockGuard {
 public:
  ProxyLockGuard() noexcept { lockProxyLock(); }
  ~ProxyLockGuard() { unlockProxyLock(); }
  ProxyLockGuard(const ProxyLockGuard&) = delete;
  ProxyLockGuard& operator=(const ProxyLockGuard&) = delete;
};

}  // namespace vqx::platform
