// What the library does around libcurl's proxy handshakes: it reads what a proxy answered to
// CONNECT (status, offered schemes, Basic realm), repeats a refused request once when
// Negotiate is in play, and turns a final refusal into the code 67 report.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string_view>

#include "transport/rest_response.h"

namespace vqx {

// Adds what one "Proxy-Authenticate" value (stripped of surrounding white space) offers:
// exactly the scheme name Negotiate or NTLM (any case) adds its bit; a value holding "Basic "
// and "realm=" (any case) adds PROXY_AUTH_BASIC and the text after "realm=" as the realm.
// Challenges with data after the scheme name (mid-handshake) and Basic without a realm add
// nothing.
void noteProxyChallenge(std::string_view value, ProxyAnswer& answer);

// Reads the proxy's answers to the CONNECTs of one attempt from the header lines as libcurl
// hands them to the header callback, in wire order (a handshake answers several CONNECTs in one
// transfer): each line is looked at once, so a flood of challenges costs time in proportion to
// its bytes. Lines after the answer that opened the tunnel are the origin's and are left alone.
class ConnectAnswerReader {
 public:
  // tunnel: the attempt opens a tunnel through an HTTP proxy, so its first answers are the
  // proxy's; otherwise no line is.
  ConnectAnswerReader() noexcept = default;
  explicit ConnectAnswerReader(bool tunnel) noexcept
      : phase_(tunnel ? Phase::kHead : Phase::kOrigin) {}
  // One line as libcurl hands it (status line, header line with its line break, blank line).
  void onLine(std::string_view line);
  // True from the blank line of a CONNECT answer that did not open the tunnel until the next
  // answer begins: libcurl reads that body itself, past the write callback and its counters.
  bool inRefusalBody() const noexcept { return phase_ == Phase::kBody; }
  // True once the lines are the origin's: the tunnel is open (or there is none).
  bool inOrigin() const noexcept { return phase_ == Phase::kOrigin; }
  // libcurl ended the transfer on a line it refused to hand over (43 for a line holding NUL):
  // a 407 whose head was being read then counts as ended there, with what came before.
  void endRefusalHeadEarly() noexcept;
  // What was read so far: the status of the last CONNECT answer whose head ended, the schemes and
  // realm of all of them, and `lastStatusLine` (the attempt's last status line, stripped) when that
  // status is 407, for nothing came after the refusal.
  ProxyAnswer answer(std::string_view lastStatusLine) const;

 private:
  enum class Phase { kHead, kBody, kOrigin };
  Phase phase_ = Phase::kOrigin;
  int headStatus_ = 0;  // the status of the answer whose head is being read
  ProxyAnswer answer_;
};

enum class ProxyAuthDecision { kEnd, kRepeat };

// After a failed attempt through a proxy (not a timeout). kRepeat clears the response for the
// next attempt; kEnd leaves it final, rewritten to code 67 and the proxy's status line when
// the proxy refused the tunnel with 407.
ProxyAuthDecision decideProxyAuthRepeat(int32_t activeProxyFlags, bool alreadyRepeated,
                                        RestResponse& response);

}  // namespace vqx
