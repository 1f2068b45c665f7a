// The service configuration: the paths of the service, the CA bundle, the configuration flags,
// the debug level and the library session identifier, set by the frame's exports and read by
// the service request. They carry no lock: callers set them before requests run. (The proxy
// store, the one value set while requests run, has its own.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "VantQixRestClient.h"

namespace vqx {

constexpr std::size_t kPathFieldSize = 1024;
constexpr std::size_t kSessionIdFieldSize = 64;

// What a fresh process starts with; setConfiguration cannot be told to restore them.
inline constexpr char kDefaultCaFilePath[] = "cacert.pem";
inline constexpr char kDefaultApiBasePath[] = "/r3_zul/v1/zul/core/";
inline constexpr char kDefaultAuthPath[] = "/auth/v1/authentication";
inline constexpr char kDefaultRefreshPath[] = "/auth/v1/authentication?refresh_token=";
inline constexpr char kDefaultStatusPath[] = "/r3_zul/status";
inline constexpr char kDefaultVersionPath[] = "/auth/v1/";
inline constexpr char kDefaultSessionId[] = "00000000000000000000000000000000";

struct ServiceConfig {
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
ServiceConfig& serviceConfig() noexcept;

// Writes a fresh 32-character Base64 identifier of 24 random bytes into a 64-byte field. A
// failing random source is tried again a few times; if it keeps failing the field keeps what
// it held (an identifier of zero bytes is no identifier) and the result is false.
bool generateSessionId(char* field64) noexcept;
// A fresh identifier for one request; when the random source keeps failing, the library
// session identifier, the previous one drawn.
std::string freshSessionId();

inline bool tlsVerifyEnabled() noexcept {
  return (serviceConfig().configFlags & CONFIG_NO_TLS_VERIFY) == 0;
}
inline bool directAuthEnabled() noexcept {
  return (serviceConfig().configFlags & CONFIG_DIRECT_AUTH) != 0;
}
inline bool systemTrustEnabled() noexcept {
  return (serviceConfig().configFlags & CONFIG_SYSTEM_TRUST) != 0;
}
inline bool systemProxyEnabled() noexcept {
  return (serviceConfig().configFlags & CONFIG_SYSTEM_PROXY) != 0;
}
constexpr int32_t kDebugLevelTrace = 7;
inline bool traceEnabled() noexcept {
  return serviceConfig().debugLevel == kDebugLevelTrace;
}

}  // namespace vqx
