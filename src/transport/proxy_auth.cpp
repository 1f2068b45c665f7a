// Proxy challenges and the repeat decision.
#include "transport/proxy_auth.h"

#include <string>

#include "VantQixRestClient.h"
#include "base/ascii_case.h"

namespace vqx {
namespace {

constexpr int kProxyAuthRequired = 407;
constexpr std::string_view kRealmParameter = "REALM=";

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

}  // namespace

void noteProxyChallenge(std::string_view value, ProxyAnswer& answer) {
  // Scheme and parameter names are case-insensitive in HTTP; the realm's text is kept as sent.
  const std::string folded = upper(value);
  if (folded == "NEGOTIATE") {
    answer.offeredSchemes |= PROXY_AUTH_NEGOTIATE;
  } else if (folded == "NTLM") {
    answer.offeredSchemes |= PROXY_AUTH_NTLM;
  } else if (folded.find("BASIC ") != std::string::npos) {
    const std::size_t realm = folded.find(kRealmParameter);
    if (realm == std::string::npos) return;
    answer.offeredSchemes |= PROXY_AUTH_BASIC;
    answer.basicRealm.assign(value.substr(realm + kRealmParameter.size()));
  }
}

void readProxyAnswer(CURL* handle, std::string_view lastStatusLine, ProxyAnswer& answer) {
  answer = ProxyAnswer();
  long connectStatus = 0;
  curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
  answer.connectStatus = static_cast<int>(connectStatus);
  // A handshake answers several CONNECTs in one transfer; libcurl numbers the answers of a
  // transfer from 0 and says so when there is no further one.
  for (int request = 0;; ++request) {
    curl_header* header = nullptr;
    const CURLHcode found =
        curl_easy_header(handle, "Proxy-Authenticate", 0, CURLH_CONNECT, request, &header);
    if (found == CURLHE_MISSING) continue;  // an answer without a challenge
    if (found != CURLHE_OK) break;          // no further answer, or no headers at all
    const std::size_t amount = header->amount;
    for (std::size_t index = 0; index < amount; ++index) {
      if (index > 0 && curl_easy_header(handle, "Proxy-Authenticate", index, CURLH_CONNECT, request,
                                        &header) != CURLHE_OK) {
        break;
      }
      // libcurl hands the value stripped of surrounding white space.
      noteProxyChallenge(header->value, answer);
    }
  }
  if (answer.connectStatus == kProxyAuthRequired) answer.statusLine.assign(lastStatusLine);
}

ProxyAuthDecision decideProxyAuthRepeat(int32_t activeProxyFlags, bool alreadyRepeated,
                                        RestResponse& response) {
  if (response.proxy.connectStatus != kProxyAuthRequired) return ProxyAuthDecision::kEnd;
  const bool negotiateOffered = (response.proxy.offeredSchemes & PROXY_AUTH_NEGOTIATE) != 0;
  if (alreadyRepeated || ((activeProxyFlags & PROXY_AUTH_NEGOTIATE) == 0 && !negotiateOffered)) {
    response.code = CURLE_LOGIN_DENIED;
    response.body = response.proxy.statusLine;
    return ProxyAuthDecision::kEnd;
  }
  response.proxy = ProxyAnswer();
  response.body.clear();
  response.code = 0;
  return ProxyAuthDecision::kRepeat;
}

}  // namespace vqx
