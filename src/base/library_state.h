// Process-wide values of the library: service paths, CA bundle, configuration flags, debug
// level and the library session identifier. They carry no lock: callers set them before
// requests run. (The proxy store, the one value set while requests run, is the transport's.)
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

// Writes a fresh 32-character Base64 identifier of 24 random bytes into a 64-byte field. A
// failing random source is tried again a few times; if it keeps failing the field keeps what
// it held (an identifier of zero bytes is no identifier) and the result is false.
bool generateSessionId(char* field64) noexcept;
// A fresh identifier for one request; when the random source keeps failing, the library
// session identifier, the previous one drawn.
std::string freshSessionId();

inline bool tlsVerifyEnabled() noexcept {
  return (config().configFlags & CONFIG_NO_TLS_VERIFY) == 0;
}
inline bool directAuthEnabled() noexcept {
  return (config().configFlags & CONFIG_DIRECT_AUTH) != 0;
}
constexpr int32_t kDebugLevelTrace = 7;

}  // namespace vqx
