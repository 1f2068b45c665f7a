// Proxy challenges and the repeat decision.
#include "transport/proxy_auth.h"

#include <curl/curl.h>

#include <string>

#include "VantQixRestClient.h"
#include "base/ascii_case.h"

namespace vqx {
namespace {

std::string upper(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

constexpr const char* kProxyRefusedLine = "407 Proxy Authentication Required";

}  // namespace

void addProxyChallengeEntries(const std::string& value, HeaderMap& headers) {
  // Scheme and parameter names are case-insensitive in HTTP; the realm's text is kept as sent.
  const std::string folded = upper(value);
  const std::string prefix(kProxySchemeKeyPrefix);
  if (folded == "NEGOTIATE") {
    headers[prefix + "NEGOTIATE"] = "present";
  } else if (folded == "NTLM") {
    headers[prefix + "NTLM"] = "present";
  } else if (folded.find("BASIC ") != std::string::npos) {
    const std::size_t realm = folded.find("REALM=");
    if (realm != std::string::npos) headers[prefix + "BASIC"] = value.substr(realm + 6);
  }
}

ProxyAuthDecision decideProxyAuthRepeat(int32_t activeProxyFlags, bool alreadyRepeated,
                                        RestResponse& response) {
  const std::string negotiateKey = std::string(kProxySchemeKeyPrefix) + "NEGOTIATE";
  bool negotiateOffered = false;
  const std::string* statusLine = nullptr;
  for (const auto& entry : response.headers) {
    if (entry.first.find(negotiateKey) != std::string::npos) negotiateOffered = true;
    if (statusLine == nullptr && entry.first.find(kProxyRefusedLine) != std::string::npos) {
      statusLine = &entry.first;
    }
  }
  if (statusLine == nullptr) return ProxyAuthDecision::kEnd;

  if (alreadyRepeated || ((activeProxyFlags & PROXY_AUTH_NEGOTIATE) == 0 && !negotiateOffered)) {
    response.code = CURLE_LOGIN_DENIED;
    response.body = *statusLine;
    return ProxyAuthDecision::kEnd;
  }
  response.headers.clear();
  response.body.clear();
  response.code = 0;
  return ProxyAuthDecision::kRepeat;
}

}  // namespace vqx
