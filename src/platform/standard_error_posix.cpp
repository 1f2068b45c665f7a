// Standard error through glibc's stdio: the stream is unbuffered, and an unbuffered stream
// hands a whole write straight to the system from the caller's bytes (a formatted write would
// first copy them to the stack).
#include <cstdio>

#include "platform/standard_error.h"

namespace vqx::platform {

void writeStandardError(const char* data, std::size_t size) noexcept {
  if (size != 0) std::fwrite(data, 1, size, stderr);
}

}  // namespace vqx::platform
