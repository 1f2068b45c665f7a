// Where every block the library hands to its caller comes from: the response body of
// genericRestCall, the text of decodeEscapedURL, the heap texts of ClientSettings. The caller
// releases them with freeRestCallData, which is the C runtime's free, so every implementation
// must hand out blocks of malloc; tests derive from it to count blocks or to refuse one.
#pragma once

#include <cstddef>

namespace vqx {

class CallerBlocks {
 public:
  virtual ~CallerBlocks() = default;
  // Null when no block could be had.
  virtual char* allocate(std::size_t bytes) noexcept;
  virtual void release(char* block) noexcept;
};

// The C runtime's malloc and free.
CallerBlocks& runtimeCallerBlocks() noexcept;

}  // namespace vqx
