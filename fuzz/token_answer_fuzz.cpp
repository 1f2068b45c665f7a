// The body of a 200 sign-in or refresh answer, read in both flavours (first byte): the usual
// one with its "zul_auth_blob", and the direct one that keeps the whole answer.
#include <cstdint>
#include <string>

#include "auth/auth_context.h"
#include "auth_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool direct = (data[0] & 1) != 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  static AuthContext context;
  vqxfuzz::fillCallerInputs(context);

  const int status = vqx::auth::readAuthAnswer(body, direct, &context);
  vqxfuzz::expectReadableContext(context, status);
  vqxfuzz::expectCallerInputs(context);
  if (status == VQX_OK && direct) {
    // The direct flavour sets the times itself: a day and twenty days from now.
    FUZZ_CHECK(context.accessExpiry == context.creationTime + 86400);
    FUZZ_CHECK(context.refreshExpiry == context.creationTime + 1728000);
  }
  return 0;
}
