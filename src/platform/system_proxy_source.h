// Where the system keeps its proxy settings, for the transport's lookup: the environment on
// POSIX systems, the user's Internet settings (WinHTTP) on Windows.
#pragma once

#include <chrono>
#include <string>

namespace vqx::platform {

// True where the proxy environment variables are the system's proxy settings (POSIX). On
// Windows they are not: the user's Internet settings are.
bool proxyFromEnvironmentVariables() noexcept;

// The user's Internet settings as WinHTTP gives them, in UTF-8.
struct InternetSettings {
  bool autoDetect = false;
  std::string scriptUrl;  // the configuration script; empty: none
  std::string proxy;      // WinHTTP's list: "host:port" or "scheme=host:port" entries
  std::string bypass;     // ';'-separated, "<local>" for names without a dot
};

// False when the settings cannot be read, and on POSIX systems, which have none. Throws
// std::bad_alloc.
bool readInternetSettings(InternetSettings& out);

struct ScriptAnswer {
  enum class Outcome {
    kProxy,     // `proxy` holds WinHTTP's list
    kDirect,    // the script said DIRECT
    kNotFound,  // automatic detection found no script
    kFailed,    // `failure` says why
    kTimedOut,  // no answer within the wait
  };
  Outcome outcome = Outcome::kFailed;
  std::string proxy;
  std::string failure;
};

// The proxy the configuration script at `scriptUrl` (empty: the one automatic detection finds)
// names for `url`, run on the library's worker for that script (one per script, at most four).
// The call waits at most `wait`; the worker goes on and keeps its answer per script and URL for
// a few minutes, so that the next call finds it. While the worker is held by a script that has
// not ended for a long time, calls for that script time out at once instead of queueing.
// Throws std::bad_alloc.
ScriptAnswer proxyFromScript(const std::string& scriptUrl, const std::string& url,
                             std::chrono::steady_clock::duration wait);

// Asks the script workers to end once idle (deinitZULRestClient), and waits briefly for the idle
// ones. A worker held by a script ends when the script does.
void stopProxyScriptWorker() noexcept;

}  // namespace vqx::platform
