// Wiping memory that held a secret, in a way the compiler may not drop as a dead store.
#pragma once

#include <cstddef>

namespace vqx::platform {

void secureWipe(void* data, std::size_t size) noexcept;

}  // namespace vqx::platform
