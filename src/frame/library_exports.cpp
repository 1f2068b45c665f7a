// Start, stop and the process-wide setters.
#include <curl/curl.h>

#include <cstring>

#include "VantQixRestClient.h"
#include "base/boundary.h"
#include "tls/tls_context.h"
#include "transport/curl_memory.h"
#include "transport/debug_trace.h"
#include "transport/proxy_settings.h"
#include "transport/service_config.h"
#include "transport/system_proxy.h"

namespace {

constexpr char kForeignCurlNote[] =
    "libcurl was initialised by another component before initZULRestClient: its buffers "
    "(whole requests and answers) are freed without being wiped";

// A text longer than its field is refused and the old value kept: a cut path would name
// another file or resource than the caller meant. Returns the field: the path in force.
const char* replacePath(char* field, const char* text) noexcept {
  if (text == nullptr || text[0] == '\0') return field;
  if (std::strlen(text) >= vqx::kPathFieldSize) return field;
  std::memcpy(field, text, std::strlen(text) + 1);
  return field;
}

}  // namespace

extern "C" {

// What these exports call cannot throw today; the guard keeps it so when that changes.
VQX_API int VQX_CALL initZULRestClient(void) {
  return vqx::guardCall([] {
    // A random source that keeps failing leaves the previous identifier; init has no status
    // for it, and the library works on.
    vqx::generateSessionId(vqx::serviceConfig().sessionId);
    // The proxy lock is statically initialised and so always exists; nothing to create.
    // The memory functions go in with the first initialisation of libcurl, or never.
    const CURLcode result = vqx::initCurlWithWipingMemory();
    if (result != CURLE_OK) return -static_cast<int>(result);
    // Another component initialised libcurl first and still holds it: nothing the library can
    // do about it now, and the call still succeeds, but whoever reads the trace learns of it.
    if (!vqx::curlMemoryIsWiped() && vqx::traceEnabled()) {
      vqx::writeTraceNote(kForeignCurlNote);
    }
    vqx::openTlsState();
    return VQX_OK;
  });
}

VQX_API void VQX_CALL deinitZULRestClient(void) {
  vqx::guardVoidCall([] {
    vqx::forgetProxySettings();
    vqx::stopSystemProxyLookups();
    // Before libcurl goes: the session cache is a share handle of libcurl's.
    vqx::closeTlsState();
    curl_global_cleanup();
  });
}

VQX_API int VQX_CALL setConfiguration(const char* caFilePath, const char* apiBasePath,
                                      const char* authPath, const char* refreshPath, int flags) {
  return vqx::guardCall([&] {
    vqx::ServiceConfig& config = vqx::serviceConfig();
    const char* const caFileInForce = replacePath(config.caFilePath, caFilePath);
    replacePath(config.apiBasePath, apiBasePath);
    replacePath(config.authPath, authPath);
    replacePath(config.refreshPath, refreshPath);
    config.configFlags = flags;
    // The TLS state learns the trust from what this call put in force, not by reading the
    // configuration back.
    vqx::noteConfigurationChanged((flags & CONFIG_NO_TLS_VERIFY) == 0, caFileInForce);
    vqx::markSystemTrustStale();
    return VQX_OK;
  });
}

VQX_API int VQX_CALL setDebugLevel(int level) {
  // The result is the level in force before: should the work fail, that level is still in
  // force, and it is what the caller gets.
  const int previous = vqx::serviceConfig().debugLevel;
  return vqx::guardCall(
      [&] {
        vqx::serviceConfig().debugLevel = level;
        return previous;
      },
      previous);
}

VQX_API void VQX_CALL getCurrentSessionId(char* buffer) {
  if (buffer == nullptr) return;
  vqx::guardVoidCall([&] {
    std::memcpy(buffer, vqx::serviceConfig().sessionId,
                std::strlen(vqx::serviceConfig().sessionId) + 1);
  });
}

}  // extern "C"
