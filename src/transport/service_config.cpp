// Storage and defaults of the service configuration, and the session identifier generator.
#include "transport/service_config.h"

#include <cstring>

#include "platform/secure_wipe.h"
#include "platform/vqx_crypt.h"

namespace vqx {
namespace {

// A multiple of three, so Base64 turns it into 32 characters with no "=" padding.
constexpr int kSessionRandomBytes = 24;
constexpr int kRandomAttempts = 3;

template <std::size_t N, std::size_t M>
constexpr void copyDefault(char (&field)[N], const char (&text)[M]) {
  // M counts the literal's terminating NUL, so a text that passes is always copied with its
  // terminator.
  static_assert(M <= N, "a default must fit its field");
  for (std::size_t i = 0; i < M; ++i) field[i] = text[i];
}

constexpr ServiceConfig defaultServiceConfig() {
  ServiceConfig defaults{};
  copyDefault(defaults.caFilePath, kDefaultCaFilePath);
  copyDefault(defaults.apiBasePath, kDefaultApiBasePath);
  copyDefault(defaults.authPath, kDefaultAuthPath);
  copyDefault(defaults.refreshPath, kDefaultRefreshPath);
  copyDefault(defaults.statusPath, kDefaultStatusPath);
  copyDefault(defaults.versionPath, kDefaultVersionPath);
  copyDefault(defaults.sessionId, kDefaultSessionId);
  return defaults;
}

// A constexpr copy: the instance is constant-initialised, before any constructor of the
// process runs.
constexpr ServiceConfig kServiceDefaults = defaultServiceConfig();
// The writable copy that serviceConfig() hands out by reference: a change made through it is seen
// by every later caller.
ServiceConfig g_config = kServiceDefaults;

}  // namespace

ServiceConfig& serviceConfig() noexcept {
  return g_config;
}

bool generateSessionId(char* field64) noexcept {
  unsigned char random[kSessionRandomBytes];
  bool drawn = false;
  for (int attempt = 0; attempt < kRandomAttempts && !drawn; ++attempt) {
    drawn = GenerateRandom(random, kSessionRandomBytes) == 0;
  }
  // Strictly less, so that at least one of the zeros set below stays behind the text as its
  // terminator.
  const bool fits =
      Base64GetEncodeLength(kSessionRandomBytes) < static_cast<int>(kSessionIdFieldSize);
  // On failure the caller's field is left as it was.
  if (drawn && fits) {
    std::memset(field64, 0, kSessionIdFieldSize);
    Base64Encode(random, kSessionRandomBytes, field64);
  }
  // Reached on success and failure alike, so the raw bytes do not stay on the stack.
  platform::secureWipe(random, sizeof random);
  return drawn && fits;
}

std::string freshSessionId() {
  char field[kSessionIdFieldSize] = {};
  // Without a generated identifier the configured one is used, which is kDefaultSessionId unless
  // it was changed.
  if (!generateSessionId(field)) return std::string(serviceConfig().sessionId);
  return std::string(field);
}

}  // namespace vqx
