// Cryptographic random bytes from the system's generator (BCryptGenRandom).
// windows.h must come first: the other system headers use its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstring>

#include "platform/random_failure.h"
#include "platform/vqx_crypt.h"

extern "C" int GenerateRandom(unsigned char* buffer, int count) {
  if (buffer == nullptr || count < 0) return -1;
  if (vqx::platform::takeInjectedRandomFailure()) {
    std::memset(buffer, 0, static_cast<size_t>(count));
    return -1;
  }
  const NTSTATUS status =
      BCryptGenRandom(nullptr, buffer, static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) {
    std::memset(buffer, 0, static_cast<size_t>(count));
    return -1;
  }
  return 0;
}
