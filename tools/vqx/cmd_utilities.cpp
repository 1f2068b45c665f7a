// vqx decode-url: percent-decoding through the library.
#include <cstdlib>

#include "commands.h"

namespace vqxcli {

// Decodes a percent-encoded text through the library, reports a null result as an empty string on
// success, and frees the library's buffer whatever the status.
Report runDecodeUrl(const std::string& text) {
  Report report("decode-url");
  char* decoded = nullptr;
  const int status = decodeEscapedURL(text.c_str(), &decoded);
  report.setStatus(status);
  if (status == VQX_OK) report.add("decoded", decoded != nullptr ? decoded : "");
  std::free(decoded);
  return report;
}

}  // namespace vqxcli
