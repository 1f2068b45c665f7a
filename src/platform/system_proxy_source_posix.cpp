// On POSIX systems the proxy environment variables are the system's proxy settings.
#include "platform/system_proxy_source.h"

namespace vqx::platform {

bool proxyFromEnvironmentVariables() noexcept {
  return true;
}

}  // namespace vqx::platform
