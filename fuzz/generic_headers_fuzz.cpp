// The generic call's header lines, as a caller passes them (the input split at NUL bytes into
// C texts). Whatever is accepted must be safe to put on the wire: no line break or NUL in a
// name or value, no empty name, nothing the wire check of the transport would refuse.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "VantQixRestClient.h"
#include "fuzz_check.h"
#include "generic/generic_call.h"
#include "transport/header_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> texts;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      texts.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  texts.push_back(current);
  std::vector<const char*> lines;
  for (const std::string& text : texts) lines.push_back(text.c_str());
  lines.push_back(nullptr);

  const std::string sessionId = "0123456789abcdefghijABCDEFGHIJ+/";
  vqx::HeaderMap headers;
  const int status = vqx::generic::buildGenericHeaders(lines.data(), sessionId, headers);
  FUZZ_CHECK(status == VQX_OK || status == VQX_E_INVALID_ARG);
  if (status != VQX_OK) return 0;
  FUZZ_CHECK(vqx::headersAreWireSafe(headers));
  for (const auto& [name, value] : headers) {
    FUZZ_CHECK(!name.empty());
    for (const std::string_view text : {std::string_view(name), std::string_view(value)}) {
      if (text.empty()) continue;
      FUZZ_CHECK(text.front() != ' ' && text.front() != '\t');
      FUZZ_CHECK(text.back() != ' ' && text.back() != '\t');
    }
  }
  // The four defaults are always there, unless a caller's line of the same name replaced them.
  for (const char* name : {"Accept", "Content-Type", "charsets", "x-tolm-session-id"}) {
    FUZZ_CHECK(headers.count(name) == 1);
  }
  return 0;
}
