// The URL of the versioned settings query, which the other settings requests do not share.
#pragma once

#include <cstdint>

#include "base/secret_string.h"

namespace vqx::settings {

// The whole URL of the versioned settings query. It never uses the configured API path, and
// nothing in it is escaped: the version is digits and the switches are fixed words. Wiping, as
// every URL: the host is the caller's.
SecretString versionedSettingsUrl(const char* host, int32_t version, bool email, bool agentless,
                                  bool versionOverride);

}  // namespace vqx::settings
