// The floor the library is measured against: the same request made with libcurl alone, on a
// fresh easy handle, with the options, header lines and body the library sends.
#pragma once

#include <string>
#include <vector>

namespace vqxbench {

struct RawRequest {
  std::string url;
  bool post = false;
  std::string body;                      // POST only
  std::vector<std::string> headerLines;  // "Name: value", in the order the library sends them
  std::string caFile;                    // TLS verification against this bundle
  std::string proxyHost;                 // no proxy when empty
  long proxyPort = 0;
};

// One transfer. The HTTP status, or the negated libcurl code when no answer came.
long runRawRequest(const RawRequest& request, std::string& answer);

}  // namespace vqxbench
