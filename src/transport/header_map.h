// Request headers: byte strings compared byte by byte. They go on the wire in key order, so
// the map's order is part of what the service sees. Values may be credentials
// ("Authorization", a caller's own header), so they are secret strings.
#pragma once

#include <map>
#include <string>

#include "base/secret_string.h"

namespace vqx {

using HeaderMap = std::map<std::string, SecretString>;

}  // namespace vqx
