// Process-wide values of the library: service paths, CA bundle, configuration flags, debug
// level, the library session identifier and the proxy store. Paths, flags, debug level and the
// session identifier carry no lock: callers set them before requests run. The proxy store is
// read and written only under the platform's proxy lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "VantQixRestClient.h"

namespace vqx {

constexpr std::size_t kPathFieldSize = 1024;
constexpr std::size_t kSessionIdFieldSize = 64;

struct LibraryConfig {
  char caFilePath[kPathFieldSize];
  char apiBasePath[kPathFieldSize];
  char authPath[kPathFieldSize];
  char refreshPath[kPathFieldSize];
  char statusPath[kPathFieldSize];
  char versionPath[kPathFieldSize];
  char sessionId[kSessionIdFieldSize];
  int32_t configFlags;
  int32_t debugLevel;
};

// The one instance, constant-initialised so that its defaults exist from load time.
LibraryConfig& config() noexcept;

// Proxy settings as stored by setProxySettings: masked by `pad` when proxyScrambled is 1.
struct ProxyStore {
  int32_t proxyScrambled;
  int32_t activeProxyFlags;
  ProxySettings settings;
  unsigned char pad[sizeof(ProxySettings)];
};

// Caller must hold the proxy lock (vqx::platform::ProxyLockGuard).
ProxyStore& proxyStoreLocked() noexcept;

// Writes a fresh 32-character Base64 identifier of 24 random bytes into a 64-byte field.
void generateSessionId(char* field64) noexcept;
std::string freshSessionId();

inline bool tlsVerifyEnabled() noexcept {
  return (config().configFlags & CONFIG_NO_TLS_VERIFY) == 0;
}
inline bool directAuthEnabled() noexcept {
  return (config().configFlags & CONFIG_DIRECT_AUTH) != 0;
}
constexpr int32_t kDebugLevelTrace = 7;

}  // namespace vqx
