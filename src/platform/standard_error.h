// Writing a text to standard error with no copy of it left in the process: a trace line may
// hold what a caller put in a URL's path.
#pragma once

#include <cstddef>

namespace vqx::platform {

// Writes `size` bytes of `data` as they are. Errors are ignored: a trace has nowhere to report
// them.
void writeStandardError(const char* data, std::size_t size) noexcept;

}  // namespace vqx::platform
