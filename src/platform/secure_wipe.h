// Wiping memory that held a secret, in a way the compiler may not drop as a dead store.
#ifndef VQX_PLATFORM_SECURE_WIPE_H
#define VQX_PLATFORM_SECURE_WIPE_H

#include <cstddef>

namespace vqx {

void secureWipe(void* data, std::size_t size) noexcept;

}  // namespace vqx

#endif
