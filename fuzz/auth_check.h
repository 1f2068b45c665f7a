// What every token reader leaves in the caller's AuthContext, whatever it was given.
#pragma once

#include <cstring>

#include "VantQixRestClient.h"
#include "fuzz_check.h"

namespace vqxfuzz {

inline void expectReadableContext(const AuthContext& context, int status) {
  FUZZ_CHECK(oneOf(status, {VQX_OK, VQX_E_INVALID_ARG, VQX_E_EMPTY_BLOB, VQX_E_NO_MEMORY,
                            VQX_E_BASE64, VQX_E_TOO_LONG, VQX_E_BAD_ANSWER, VQX_E_NULL_TEXT}));
  FUZZ_CHECK(terminated(context.version) && std::strlen(context.version) <= 126);
  FUZZ_CHECK(terminated(context.accessToken) && std::strlen(context.accessToken) <= 2046);
  FUZZ_CHECK(terminated(context.refreshTokenText) && std::strlen(context.refreshTokenText) <= 2046);
  FUZZ_CHECK(terminated(context.authBlob));
  FUZZ_CHECK(terminated(context.userId));
}

// Fields a reader has no business writing: the sign-in inputs.
inline void fillCallerInputs(AuthContext& context) {
  std::memset(&context, 0, sizeof context);
  std::strcpy(context.user, "user@example.test");
  std::strcpy(context.password, "secret");
}

inline void expectCallerInputs(const AuthContext& context) {
  FUZZ_CHECK(std::strcmp(context.user, "user@example.test") == 0);
  FUZZ_CHECK(std::strcmp(context.password, "secret") == 0);
}

}  // namespace vqxfuzz
