// The small utility exports: percent-decoding, releasing the blocks handed to the caller,
// stopping the credential-cache server, and an entry point that does nothing. The decoder is a
// free function so that tests can hand it blocks that are refused.
#pragma once

#include "base/caller_blocks.h"

namespace vqx::frame {

// The executable name of the credential-cache server, compared without regard to case.
inline constexpr const char* kCredentialCacheServerName = "ccapiserver.exe";

// decodeEscapedURL with the block taken from `blocks`: the decoded text up to its first NUL
// in a block of exactly that length + 1. VQX_E_NO_MEMORY with *result null when the block
// cannot be had.
int decodeEscapedText(const char* text, char** result,
                      CallerBlocks& blocks = runtimeCallerBlocks()) noexcept;

}  // namespace vqx::frame
