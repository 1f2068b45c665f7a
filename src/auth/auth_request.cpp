// authenticate and refreshToken over runAuthRequest. Everything that holds the password or a
// token for the length of the request (the body, the resource, the Authorization value, the
// answer) is a secret string, wiped when it goes, on every path out of the request.
#include "auth/auth_request.h"

#include <curl/curl.h>

#include <cstring>
#include <new>
#include <utility>

#include "auth/auth_context.h"
#include "base/boundary.h"
#include "base/json_writer.h"
#include "transport/curl_memory.h"
#include "transport/header_map.h"
#include "transport/service_config.h"
#include "transport/service_request.h"

namespace vqx::auth {
namespace {

// Non-empty and terminated within its field: a name without its terminator would run on
// into the next field (the user name into the password).
template <std::size_t N>
bool isFilledField(const char (&field)[N]) noexcept {
  const std::size_t length = strnlen(field, N);
  return length > 0 && length < N;
}

}  // namespace

bool looksLikeEmailAddress(const char* user) noexcept {
  if (user == nullptr || user[0] == '\0') return false;
  const char* at = std::strchr(user + 1, '@');
  if (at == nullptr) return false;
  const char* dot = std::strchr(at + 1, '.');
  return dot != nullptr && dot != at + 1 && dot[1] != '\0';
}

void writeSignInBody(const char* user, const char* password, bool direct, SecretString& out) {
  const std::size_t userLength = std::strlen(user);
  const std::size_t passwordLength = std::strlen(password);
  out.clear();
  out.reserve(userLength + passwordLength + 32);  // unless escapes make the texts longer
  // Members in byte order of their names: "email" < "password" < "user".
  JsonObjectWriter body(out);
  if (direct && looksLikeEmailAddress(user)) {
    body.text("email", user, userLength);
    body.text("password", password, passwordLength);
  } else {
    body.text("password", password, passwordLength);
    body.text("user", user, userLength);
  }
  body.close();
  endJsonBody(out);
}

void writeRefreshResource(const char* refreshToken, SecretString& out) {
  // libcurl ignores the handle argument of its escape function.
  const CurlText escaped(curl_easy_escape(nullptr, refreshToken, 0));
  if (escaped.get() == nullptr) throw std::bad_alloc();
  out.assign(escaped.get(), escaped.size());
}

int runAuthRequest(AuthMode mode, const char* host, const char* customerId, const char* domainId,
                   AuthContext* context, RestErrorInfo* errorInfo) {
  ServiceIdentity identity{customerId, domainId, nullptr};
  if (!identityIsComplete(host, identity, false) || context == nullptr || errorInfo == nullptr) {
    return VQX_E_INVALID_ARG;
  }
  if (mode == AuthMode::kAuthenticate) {
    if (!isFilledField(context->user) || !isFilledField(context->password)) {
      return VQX_E_INVALID_ARG;
    }
  } else {
    if (context->authBlob[0] == '\0') return VQX_E_INVALID_ARG;
    // Refused before the tokens are restored into the caller's context.
    if (!headerValueIsWireSafe(customerId) || !headerValueIsWireSafe(domainId)) {
      return VQX_E_INVALID_ARG;
    }
    const int restored = restoreTokens(context);
    if (restored != VQX_OK) return restored;
  }

  const bool direct = directAuthEnabled();
  ServiceRequest request;
  request.method = HttpMethod::kPost;
  if (mode == AuthMode::kRefresh) {
    // The configured path ends in the query's name (the token is its value) or in "/" (the
    // token is the last part of the path).
    request.baseUrl = serviceUrl(host, ServicePath::kRefresh);
    // The access token goes as it is, without a scheme word.
    identity.authorization = context->accessToken;
    // The bare "{}" the service has always received, without the other bodies' line feed.
    JsonObjectWriter(request.body).close();
    writeRefreshResource(context->refreshTokenText, request.resource);
    request.secretResource = true;
  } else {
    writeSignInBody(context->user, context->password, direct, request.body);
    request.baseUrl = serviceUrl(host, ServicePath::kAuth);
  }

  request.identity = identity;
  return fetchAndRead(std::move(request), kHttpOk, errorInfo,
                      [&](std::string_view body) { return readAuthAnswer(body, direct, context); });
}

}  // namespace vqx::auth

extern "C" VQX_API int VQX_CALL authenticate(const char* host, const char* customerId,
                                             const char* domainId, void* /*reserved*/,
                                             AuthContext* context, RestErrorInfo* errorInfo) {
  return vqx::guardCall([&] {
    return vqx::auth::runAuthRequest(vqx::auth::AuthMode::kAuthenticate, host, customerId, domainId,
                                     context, errorInfo);
  });
}

extern "C" VQX_API int VQX_CALL refreshToken(const char* host, const char* customerId,
                                             const char* domainId, void* /*reserved*/,
                                             AuthContext* context, RestErrorInfo* errorInfo) {
  return vqx::guardCall([&] {
    return vqx::auth::runAuthRequest(vqx::auth::AuthMode::kRefresh, host, customerId, domainId,
                                     context, errorInfo);
  });
}
