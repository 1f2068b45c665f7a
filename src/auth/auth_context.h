// Reading token answers into the caller's AuthContext: the Base64 blob of the usual flavour,
// the plain token answer of the direct flavour, the user id inside the access token. Every
// reader is free of any network (tests, fuzzers and benchmarks call them directly) and
// returns a status; none throws for a member of the wrong type or a document nested deeper
// than the parser allows (both are VQX_E_BAD_ANSWER, as are a document cut short and one that
// names a member twice). Decoded blobs and parsed token documents are wiped before they are
// released.
#pragma once

#include <json/json.h>

#include <string_view>

#include "VantQixRestClient.h"

namespace vqx::auth {

// Reads context->authBlob (Base64 of the token document) into the other fields, in field
// order. VQX_OK; VQX_E_INVALID_ARG (null context, empty blob, blob not terminated within its
// field, a null "access_token" or "refresh_token_blob"); VQX_E_EMPTY_BLOB (decodes to
// nothing); VQX_E_NO_MEMORY; VQX_E_BASE64 (not Base64); VQX_E_TOO_LONG (a text longer than
// its field; the field holds the cut text); VQX_E_BAD_ANSWER (the document is not an object,
// a member of the wrong type, a time beyond 64 bits). Fields before a failing step are
// written, the others keep their content.
int parseAuthBlob(AuthContext* context);

// Reads a direct token answer ("access_token", "refresh_token") and sets the times from the
// current time. VQX_OK; VQX_E_INVALID_ARG (a token absent or null); VQX_E_TOO_LONG;
// VQX_E_NULL_TEXT; VQX_E_BAD_ANSWER (not an object, a token that is not a string).
int readTokenResponse(const Json::Value& answer, AuthContext* context);

// Fills context->userId from the identifier after "\/users\/" in the access token's middle
// part; leaves it as it was when there is none. Reports nothing.
void extractUserId(AuthContext* context) noexcept;

// importAuthContext without the C boundary: zeroes the context, keeps at most 4095
// characters of `storedText` in authBlob and reads it as a blob, or, when it is not Base64,
// as a direct token answer.
int importStoredText(const char* storedText, AuthContext* context);

// Restores the tokens of a context from its authBlob the way importStoredText reads it (blob
// first, the direct reader when the text is not Base64), without zeroing the context.
int restoreTokens(AuthContext* context);

// Reads the body of an HTTP 200 sign-in or refresh answer: with `direct` the body is the
// token answer itself and is kept whole (at most 4095 characters) in authBlob; else its
// member "zul_auth_blob" becomes authBlob and is read by parseAuthBlob. VQX_E_INVALID_ARG
// when "zul_auth_blob" is absent or null, VQX_E_BAD_ANSWER when it or the body has the wrong
// type, VQX_E_TOO_LONG (authBlob untouched) when it does not fit.
int readAuthAnswer(std::string_view body, bool direct, AuthContext* context);

}  // namespace vqx::auth
