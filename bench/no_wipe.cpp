// The benchmark's copy of the library without its own wiping (vqx-bench-unwiped): this
// secureWipe takes the place of the platform layer's, and this explicit_bzero that of the C
// runtime's for the copy's own calls (JsonCpp's wiping allocator is compiled into the copy),
// so every buffer of the library's is released as it is. Never part of the library itself; it
// measures what the wiping costs.
#include <cstddef>

#include "platform/secure_wipe.h"

namespace vqx::platform {

void secureWipe(void*, std::size_t) noexcept {}

}  // namespace vqx::platform

extern "C" void explicit_bzero(void*, std::size_t) noexcept {}
extern "C" void __explicit_bzero_chk(void*, std::size_t, std::size_t) noexcept {}
