// On Windows the system's proxy is the user's Internet settings, not the environment.
#include "platform/system_proxy_source.h"

namespace vqx::platform {

bool proxyFromEnvironmentVariables() noexcept {
  return false;
}

}  // namespace vqx::platform
