// What wiping libcurl's freed memory needs of the platform: the usable size of a block of the
// C runtime's heap, and a library that stays loaded while libcurl may call into it.
#pragma once

#include <cstddef>

namespace vqx::platform {

// Bytes usable in a block that malloc, calloc or realloc returned (at least what was asked
// for); 0 for null.
std::size_t heapBlockSize(void* block) noexcept;

// Keeps this library in memory until the process ends: libcurl keeps calling the memory
// functions it was given after the host program unloaded the library. The Linux build is
// linked with -z nodelete for the same reason, so this does nothing there.
void pinLibraryInMemory() noexcept;

}  // namespace vqx::platform
