// Signing in and renewing tokens: the one request procedure behind authenticate and
// refreshToken, and the pieces of the two requests. The password, the tokens and the sign-in
// body are wiped once the request is over and never reach the debug trace.
#pragma once

#include <string>

#include "VantQixRestClient.h"
#include "base/secret_string.h"

namespace vqx::auth {

enum class AuthMode { kAuthenticate, kRefresh };

// A user name that looks like an e-mail address: an "@" after the first character, and the
// first "." after it neither right after the "@" nor the last character of the name.
bool looksLikeEmailAddress(const char* user) noexcept;

// The sign-in body {"password":...,"user":...} (the key "email" instead of "user" when
// `direct` and the name looks like an e-mail address), written by the one request-body writer
// (base/json_writer.h): the bytes of both texts as they are, only JSON's own escapes. Replaces
// the content of `out`.
void writeSignInBody(const char* user, const char* password, bool direct, SecretString& out);

// The refresh resource, which follows the configured refresh path: the refresh token,
// percent-encoded so that no character of it can end the query value or change the URL.
// Replaces `out`.
void writeRefreshResource(const char* refreshToken, SecretString& out);

// The request of authenticate (kAuthenticate) or refreshToken (kRefresh), the arguments
// checked, the token answer read into `context`. Statuses as the exports document them.
int runAuthRequest(AuthMode mode, const char* host, const char* customerId, const char* domainId,
                   AuthContext* context, RestErrorInfo* errorInfo);

}  // namespace vqx::auth
