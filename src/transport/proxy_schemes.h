// The proxy authentication schemes, one row each: the caller's flag bit, what libcurl is told,
// the name a proxy's challenge gives, and what each step does with it. Validation, the options
// of a transfer, the reading of a refusal and the repeat decision all go by this table.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string_view>

#include "VantQixRestClient.h"

namespace vqx {

// How a proxy's challenge for a scheme shows in the refusal report (ApiError.code's bits).
enum class ChallengeForm {
  kNotReported,  // never reported
  kBareName,     // exactly the scheme name, any case (a challenge with data is mid-handshake)
  kWithRealm,    // the name and a blank somewhere, and "realm=": the realm is reported too
};

struct ProxyScheme {
  int32_t flag;             // PROXY_AUTH_*
  unsigned long curlAuth;   // CURLOPT_PROXYAUTH; CURLAUTH_NONE: no authentication is set up
  std::string_view name;    // as a challenge names it, upper case
  bool needsCredentials;    // user and password must be given; a stored password is masked
  bool ownCredentials;      // an empty user and password stand for the signed-in user's own
  ChallengeForm challenge;  // what a refusal reports of it
  bool earnsRepeat;         // a refusal where the caller or the proxy names it is tried again
};

inline constexpr ProxyScheme kProxySchemes[] = {
    {PROXY_AUTH_NONE, CURLAUTH_NONE, "NONE", false, false, ChallengeForm::kNotReported, false},
    {PROXY_AUTH_BASIC, CURLAUTH_BASIC, "BASIC", true, false, ChallengeForm::kWithRealm, false},
    {PROXY_AUTH_NTLM, CURLAUTH_NTLM, "NTLM", true, false, ChallengeForm::kBareName, false},
    // A Negotiate handshake that the first CONNECT cannot finish is given one more attempt.
    {PROXY_AUTH_NEGOTIATE, CURLAUTH_NEGOTIATE, "NEGOTIATE", false, true, ChallengeForm::kBareName,
     true},
    {PROXY_AUTH_ANY, CURLAUTH_ANY, "ANY", false, true, ChallengeForm::kNotReported, false},
};

// Each row has a bit of its own, and the rows are the header's schemes: validation's "exactly
// one scheme" and the refusal's bits depend on it.
constexpr bool proxySchemeBitsAreDistinct() {
  int32_t seen = 0;
  for (const ProxyScheme& scheme : kProxySchemes) {
    if (scheme.flag == 0 || (scheme.flag & (scheme.flag - 1)) != 0 || (seen & scheme.flag) != 0) {
      return false;
    }
    seen |= scheme.flag;
  }
  return seen == (PROXY_AUTH_NONE | PROXY_AUTH_BASIC | PROXY_AUTH_NTLM | PROXY_AUTH_NEGOTIATE |
                  PROXY_AUTH_ANY);
}
static_assert(proxySchemeBitsAreDistinct(), "one proxy scheme per flag bit");

// The flag bits of the rows for which `has` holds.
template <typename Predicate>
constexpr int32_t proxySchemeBits(Predicate has) {
  int32_t bits = 0;
  for (const ProxyScheme& scheme : kProxySchemes) {
    if (has(scheme)) bits |= scheme.flag;
  }
  return bits;
}

// The CURLOPT_PROXYAUTH value for the scheme bits in `flags`: each named scheme's value.
constexpr unsigned long proxyCurlAuth(int32_t flags) {
  unsigned long auth = CURLAUTH_NONE;
  for (const ProxyScheme& scheme : kProxySchemes) {
    if ((flags & scheme.flag) != 0) auth |= scheme.curlAuth;
  }
  return auth;
}

// The row of the one scheme bit in `flags`; null when none is set.
constexpr const ProxyScheme* proxySchemeOf(int32_t flags) {
  for (const ProxyScheme& scheme : kProxySchemes) {
    if ((flags & scheme.flag) != 0) return &scheme;
  }
  return nullptr;
}

}  // namespace vqx
