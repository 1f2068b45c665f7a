// Standard error on Windows: the C runtime's own writes copy the bytes (a temporary buffer the
// stream keeps for unbuffered output, the CR/LF translation of text mode), so the text goes to
// the system handle behind the runtime's descriptor 2 directly. Lines keep the endings they
// came with.
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/standard_error.h"

namespace vqx::platform {

void writeStandardError(const char* data, std::size_t size) noexcept {
  const intptr_t handle = _get_osfhandle(_fileno(stderr));
  if (handle == -1 || handle == -2) return;  // no standard error (a GUI program without one)
  // Bounded by the text: each round writes at least one byte or ends.
  while (size != 0) {
    const DWORD piece = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle), data, piece, &written, nullptr) ||
        written == 0) {
      return;
    }
    data += written;
    size -= written;
  }
}

}  // namespace vqx::platform
