// Storage and defaults of the process-wide values, and the session identifier generator.
#include "base/library_state.h"

#include <cstring>

#include "platform/secure_wipe.h"
#include "platform/vqx_crypt.h"

namespace vqx {
namespace {

// A multiple of three, so the Base64 text needs no padding: 24 / 3 * 4 = 32 characters.
constexpr int kSessionRandomBytes = 24;
constexpr int kRandomAttempts = 3;

// Values match LibraryConfig's members by position; the paths share one type, so a swapped pair
// would still compile.
LibraryConfig g_config = {
    "cacert.pem",
    "/r3_zul/v1/zul/core/",
    "/auth/v1/authentication",
    "/auth/v1/authentication?refresh_token=",
    "/r3_zul/status",
    "/auth/v1/",
    "00000000000000000000000000000000",
    0,
    0,
};

}  // namespace

LibraryConfig& config() noexcept {
  return g_config;
}

bool generateSessionId(char* field64) noexcept {
  unsigned char random[kSessionRandomBytes];
  bool drawn = false;
  for (int attempt = 0; attempt < kRandomAttempts && !drawn; ++attempt) {
    drawn = GenerateRandom(random, kSessionRandomBytes) == 0;
  }
  // Strictly less, so that at least one zeroed byte of the field remains after the text to
  // terminate it.
  const bool fits =
      Base64GetEncodeLength(kSessionRandomBytes) < static_cast<int>(kSessionIdFieldSize);
  if (drawn && fits) {
    std::memset(field64, 0, kSessionIdFieldSize);
    Base64Encode(random, kSessionRandomBytes, field64);
  }
  // Runs whether or not the draw succeeded, so the raw bytes don't stay behind on the stack.
  secureWipe(random, sizeof random);
  return drawn && fits;
}

std::string freshSessionId() {
  char field[kSessionIdFieldSize] = {};
  if (!generateSessionId(field)) return std::string(config().sessionId);
  return std::string(field);
}

}  // namespace vqx
