// The operating system's process list: stopping every process with a given executable name.
#pragma once

#include <string>

namespace vqx::platform {

// Stops every process that this process may stop (its user's; any as administrator or root)
// whose executable file name, without its folder, equals `exeName` without regard to ASCII
// case. Processes that end meanwhile, cannot be opened or stopped, or whose name cannot be
// known for sure are skipped. The calling process itself is never stopped on Linux. Returns
// the number stopped.
int terminateProcessesByName(const std::string& exeName) noexcept;

}  // namespace vqx::platform
