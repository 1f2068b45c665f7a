// Header capture on any sequence of header lines (split at line feeds, each line keeping its
// line end, the way libcurl hands them over), then what the failure path reads from it: the
// offered proxy schemes with the Basic realm, the repeat decision and the refusal report.
#include <cstdint>
#include <cstring>
#include <string>

#include "VantQixRestClient.h"
#include "fuzz_check.h"
#include "transport/error_info.h"
#include "transport/proxy_auth.h"
#include "transport/rest_handler.h"

namespace {

bool isStrippedBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t activeFlags = PROXY_ENABLED | (PROXY_AUTH_BASIC << (data[0] % 4));
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  vqx::RestResponse response;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    end = end == std::string::npos ? input.size() : end + 1;
    vqx::captureHeaderLine(input.substr(start, end - start), response.headers);
    start = end;
  }
  for (const auto& [name, value] : response.headers) {
    // Names and values reach the map stripped of surrounding white space (the scheme entries
    // hold the realm as the challenge wrote it after "realm=").
    if (!name.empty()) FUZZ_CHECK(!isStrippedBlank(name.front()) && !isStrippedBlank(name.back()));
    if (!value.empty() && name.rfind(vqx::kProxySchemeKeyPrefix, 0) != 0) {
      FUZZ_CHECK(!isStrippedBlank(value.front()) && !isStrippedBlank(value.back()));
    }
  }

  const std::string* realm = nullptr;
  const int bits = vqx::offeredProxySchemes(response.headers, &realm);
  FUZZ_CHECK((bits & ~(PROXY_AUTH_BASIC | PROXY_AUTH_NTLM | PROXY_AUTH_NEGOTIATE)) == 0);
  FUZZ_CHECK((realm != nullptr) == ((bits & PROXY_AUTH_BASIC) != 0));

  response.code = 56;  // a CONNECT the proxy refused
  response.body = "CONNECT tunnel failed";
  const vqx::HeaderMap captured = response.headers;
  const vqx::ProxyAuthDecision decision =
      vqx::decideProxyAuthRepeat(activeFlags, (data[0] & 0x10) != 0, response);
  if (decision == vqx::ProxyAuthDecision::kRepeat) {
    FUZZ_CHECK(response.headers.empty() && response.body.empty() && response.code == 0);
    return 0;
  }
  if (response.code != 67) return 0;
  // A refusal reports one of the captured status lines.
  FUZZ_CHECK(captured.count(response.body) == 1);

  response.headers = captured;
  RestErrorInfo info;
  std::memset(&info, 0, sizeof info);
  FUZZ_CHECK(vqx::fillErrorInfo(response, "unused", &info) == VQX_E_TRANSFER);
  FUZZ_CHECK(info.status == 67 && info.apiError.status == 407 && info.apiError.code == bits);
  FUZZ_CHECK(info.requestId[0] == '\0');
  FUZZ_CHECK(vqxfuzz::terminated(info.message) && vqxfuzz::terminated(info.apiError.message));
  FUZZ_CHECK(std::strlen(info.apiError.message) <= 1022);
  return 0;
}
