// The operating system's process list: stopping every process with a given executable name.
#ifndef VQX_PLATFORM_PROCESS_LIST_H
#define VQX_PLATFORM_PROCESS_LIST_H

#include <string>

namespace vqx::platform {

// Stops every process of the current user whose executable file name (without its folder)
// equals `exeName`, compared without regard to ASCII case. Processes that cannot be opened
// or stopped are skipped. Returns the number stopped.
int terminateProcessesByName(const std::string& exeName) noexcept;

}  // namespace vqx::platform

#endif
