// The small utility exports: percent-decoding, stopping the credential-cache server, and an
// entry point that does nothing. The decoder is a free function so that tests can hand it an
// allocator that fails.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace vqx {

// The executable name of the credential-cache server, compared without regard to case.
inline constexpr const char* kCredentialCacheServerName = "ccapiserver.exe";

using DecodedBlockAllocator = void* (*)(std::size_t);

// decodeEscapedURL with the block taken from `allocate`: the decoded text up to its first NUL
// in a block of exactly that length + 1. VQX_E_NO_MEMORY with *result null when the block
// cannot be had.
int decodeEscapedText(const char* text, char** result,
                      DecodedBlockAllocator allocate = &std::malloc) noexcept;

}  // namespace vqx
