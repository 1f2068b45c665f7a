// On POSIX systems the proxy environment variables are the system's proxy settings; there are
// no Internet settings and no configuration scripts.
#include "platform/system_proxy_source.h"

namespace vqx::platform {

bool proxyFromEnvironmentVariables() noexcept {
  return true;
}

bool readInternetSettings(InternetSettings& out) {
  out = InternetSettings();
  return false;
}

ScriptAnswer proxyFromScript(const std::string&, const std::string&,
                             std::chrono::steady_clock::duration) {
  ScriptAnswer answer;
  answer.failure = "configuration scripts are read on Windows only";
  return answer;
}

void stopProxyScriptWorker() noexcept {}

}  // namespace vqx::platform
