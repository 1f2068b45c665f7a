// Cryptographic random bytes from the kernel (getrandom), for identifiers and the pad.
#include <errno.h>
#include <sys/random.h>

#include <cstring>

#include "platform/random_failure.h"
#include "platform/vqx_crypt.h"

extern "C" int GenerateRandom(unsigned char* buffer, int count) {
  if (buffer == nullptr || count < 0) return -1;
  if (vqx::platform::takeInjectedRandomFailure()) {
    std::memset(buffer, 0, static_cast<size_t>(count));
    return -1;
  }
  size_t done = 0;
  const size_t want = static_cast<size_t>(count);
  // getrandom returns at most 32 MiB per call and may be interrupted; a bounded loop keeps a
  // broken kernel from spinning us forever.
  for (int tries = 0; done < want && tries < 64; ++tries) {
    const ssize_t got = getrandom(buffer + done, want - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (done < want) {
    std::memset(buffer, 0, want);
    return -1;
  }
  return 0;
}
