// Request headers: byte strings compared byte by byte. They go on the wire in key order, so
// the map's order is part of what the service sees.
#pragma once

#include <map>
#include <string>

namespace vqx {

using HeaderMap = std::map<std::string, std::string>;

}  // namespace vqx
