// Proxy challenges and the repeat decision.
#include "transport/proxy_auth.h"

#include <string>

#include "VantQixRestClient.h"
#include "platform/ascii_case.h"
#include "transport/proxy_schemes.h"

namespace vqx {
namespace {

constexpr std::string_view kRealmParameter = "REALM=";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view stripped(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = platform::asciiUpper(c);
  return out;
}

}  // namespace

void noteProxyChallenge(std::string_view value, ProxyAnswer& answer) {
  // Scheme and parameter names are case-insensitive in HTTP; the realm's text is kept as sent.
  const std::string folded = upper(value);
  for (const ProxyScheme& scheme : kProxySchemes) {
    if (scheme.challenge == ChallengeForm::kBareName && std::string_view(folded) == scheme.name) {
      answer.offeredSchemes |= scheme.flag;
      return;
    }
    if (scheme.challenge == ChallengeForm::kWithRealm &&
        folded.find(std::string(scheme.name) + ' ') != std::string::npos) {
      const std::size_t realm = folded.find(kRealmParameter);
      if (realm == std::string::npos) return;
      answer.offeredSchemes |= scheme.flag;
      answer.basicRealm.assign(value.substr(realm + kRealmParameter.size()));
      return;
    }
  }
}

void ConnectAnswerReader::onLine(std::string_view line) {
  if (phase_ == Phase::kOrigin) return;
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 407 ...": the three digits after the first blank.
    const std::size_t blank = line.find(' ');
    int status = 0;
    for (std::size_t i = blank + 1; blank != std::string_view::npos && i < line.size() &&
                                    i < blank + 4 && line[i] >= '0' && line[i] <= '9';
         ++i) {
      status = status * 10 + (line[i] - '0');
    }
    headStatus_ = status;
    phase_ = Phase::kHead;
    return;
  }
  if (phase_ != Phase::kHead) return;
  const std::string_view content = stripped(line);
  if (content.empty()) {
    // The end of this answer's head (only a whole head counts, as for libcurl): a 2xx opens
    // the tunnel, anything else has a body that libcurl reads through before it gives up or
    // sends the next CONNECT.
    answer_.connectStatus = headStatus_;
    phase_ = headStatus_ / 100 == 2 ? Phase::kOrigin : Phase::kBody;
    return;
  }
  constexpr std::string_view kName = "Proxy-Authenticate:";
  if (platform::startsWithIgnoringAsciiCase(content, kName)) {
    noteProxyChallenge(stripped(content.substr(kName.size())), answer_);
  }
}

void ConnectAnswerReader::endRefusalHeadEarly() noexcept {
  if (phase_ != Phase::kHead || headStatus_ != kProxyAuthRequired) return;
  answer_.connectStatus = headStatus_;
  phase_ = Phase::kBody;
}

ProxyAnswer ConnectAnswerReader::answer(std::string_view lastStatusLine) const {
  ProxyAnswer out = answer_;
  if (out.connectStatus == kProxyAuthRequired) out.statusLine.assign(lastStatusLine);
  return out;
}

ProxyAuthDecision decideProxyAuthRepeat(int32_t activeProxyFlags, bool alreadyRepeated,
                                        RestResponse& response) {
  if (response.proxy.connectStatus != kProxyAuthRequired) return ProxyAuthDecision::kEnd;
  constexpr int32_t kRepeatable =
      proxySchemeBits([](const ProxyScheme& scheme) { return scheme.earnsRepeat; });
  const bool named = ((activeProxyFlags | response.proxy.offeredSchemes) & kRepeatable) != 0;
  if (alreadyRepeated || !named) {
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
