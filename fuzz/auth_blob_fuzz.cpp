// The stored blob: the input is the token document, which the target encodes as the blob
// a caller keeps, so that the reader's JSON side sees every kind of document. With an odd
// first byte the input goes through importAuthContext's own path as the stored text itself.
#include <cstdint>
#include <string>
#include <vector>

#include "auth/auth_context.h"
#include "auth_check.h"
#include "platform/vqx_crypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 3000) return 0;
  static AuthContext context;
  if ((data[0] & 1) != 0) {
    const std::string text = vqxfuzz::asText(data + 1, size - 1);
    const int status = vqx::auth::importStoredText(text.c_str(), &context);
    vqxfuzz::expectReadableContext(context, status);
    if (text.empty()) FUZZ_CHECK(status == VQX_E_INVALID_ARG);
    return 0;
  }
  const int length = static_cast<int>(size - 1);
  std::vector<char> blob(static_cast<std::size_t>(Base64GetEncodeLength(length)) + 1, 0);
  Base64Encode(data + 1, length, blob.data());
  if (blob.size() > sizeof context.authBlob) return 0;

  vqxfuzz::fillCallerInputs(context);
  std::memcpy(context.authBlob, blob.data(), blob.size());
  const int status = vqx::auth::parseAuthBlob(&context);
  vqxfuzz::expectReadableContext(context, status);
  vqxfuzz::expectCallerInputs(context);
  // The blob itself is the caller's and stays as it was.
  FUZZ_CHECK(std::strcmp(context.authBlob, blob.data()) == 0);
  if (length == 0) FUZZ_CHECK(status == VQX_E_INVALID_ARG);
  return 0;
}
