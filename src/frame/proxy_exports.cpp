// setProxySettings: the one setter that may run while requests do.
#include "VantQixRestClient.h"
#include "base/boundary.h"
#include "transport/proxy_settings.h"

extern "C" VQX_API int VQX_CALL setProxySettings(const ProxySettings* settings) {
  return vqx::guardCall([&] { return vqx::storeProxySettings(settings); });
}
