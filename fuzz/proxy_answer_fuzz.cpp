// The proxy's answer as the failure path reads it, on any sequence of header lines (split at
// line feeds, each line keeping its line end, the way libcurl hands them over): the status
// line kept and the CONNECT answers read as the header callback reads them, then the repeat
// decision and the refusal report.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  vqx::RestResponse response;
  std::string statusLine;
  vqx::ConnectAnswerReader reader((data[0] & 0x40) == 0);
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    end = end == std::string_view::npos ? input.size() : end + 1;
    const std::string_view line = input.substr(start, end - start);
    vqx::keepStatusLine(line, statusLine);
    reader.onLine(line);
    start = end;
  }
  response.proxy = reader.answer(statusLine);
  FUZZ_CHECK(response.proxy.connectStatus >= 0 && response.proxy.connectStatus <= 999);
  FUZZ_CHECK(response.proxy.statusLine == (response.proxy.connectStatus == 407 ? statusLine : ""));
  if (!statusLine.empty()) {
    FUZZ_CHECK(!isStrippedBlank(statusLine.front()) && !isStrippedBlank(statusLine.back()));
  }
  const int bits = response.proxy.offeredSchemes;
  FUZZ_CHECK((bits & ~(PROXY_AUTH_BASIC | PROXY_AUTH_NTLM | PROXY_AUTH_NEGOTIATE)) == 0);
  if ((bits & PROXY_AUTH_BASIC) == 0) FUZZ_CHECK(response.proxy.basicRealm.empty());

  response.code = 56;
  response.body = "CONNECT tunnel failed";
  const vqx::ProxyAnswer answer = response.proxy;
  const vqx::ProxyAuthDecision decision =
      vqx::decideProxyAuthRepeat(activeFlags, (data[0] & 0x10) != 0, response);
  if (decision == vqx::ProxyAuthDecision::kRepeat) {
    FUZZ_CHECK(answer.connectStatus == 407);
    FUZZ_CHECK(response.proxy.connectStatus == 0 && response.proxy.offeredSchemes == 0);
    FUZZ_CHECK(response.body.empty() && response.code == 0);
    return 0;
  }
  if (answer.connectStatus != 407) {
    FUZZ_CHECK(response.code == 56);
    return 0;
  }
  // A refusal reports the proxy's status line.
  FUZZ_CHECK(response.code == 67 && response.body == statusLine);

  RestErrorInfo info;
  std::memset(&info, 0, sizeof info);
  FUZZ_CHECK(vqx::fillErrorInfo(response, "unused", &info) == VQX_E_TRANSFER);
  FUZZ_CHECK(info.status == 67 && info.apiError.status == 407 && info.apiError.code == bits);
  FUZZ_CHECK(info.requestId[0] == '\0');
  FUZZ_CHECK(vqxfuzz::terminated(info.message) && vqxfuzz::terminated(info.apiError.message));
  FUZZ_CHECK(std::strlen(info.apiError.message) <= 1022);
  return 0;
}
