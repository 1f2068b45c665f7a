// The URL of the versioned settings query.
#include "settings/versioned_settings_url.h"

#include "transport/rest_handler.h"

namespace vqx::settings {

SecretString versionedSettingsUrl(const char* host, int32_t version, bool email, bool agentless,
                                  bool versionOverride) {
  SecretString url = buildBaseUrl(host);
  if (url.empty()) return url;  // a refused host: the request stops at the empty URL
  url += "/r3_zul/v1/zul/core/clientSettings?v=";
  url += std::to_string(version).c_str();
  url += email ? "&email=true" : "&email=false";
  url += agentless ? "&agentless=1" : "&agentless=0";
  if (versionOverride) url += "&versionOverride=true";
  return url;
}

}  // namespace vqx::settings
