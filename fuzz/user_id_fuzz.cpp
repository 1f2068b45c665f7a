// extractUserId on any access token. With an odd first byte the rest of the input is the
// token's middle part before encoding: the target wraps it into a token (URL-safe Base64
// without padding, as tokens carry it) and checks the id against its own reading of the part.
#include <cstdint>
#include <cstring>
#include <string>

#include "VantQixRestClient.h"
#include "auth/auth_context.h"
#include "fuzz_check.h"

namespace {

constexpr char kUnchanged[] = "left by the caller";

std::string urlSafeBase64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (left == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// The id as the reader must find it, or kUnchanged.
std::string expectedId(const std::string& payload) {
  const std::string text = payload.substr(0, payload.find('\0'));
  const std::string segment = "\\/users\\/";
  const std::size_t at = text.find(segment);
  if (at == std::string::npos) return kUnchanged;
  const char* delimiters = "\\\",}";
  const std::size_t first = text.find_first_not_of(delimiters, at + segment.size());
  if (first == std::string::npos) return kUnchanged;
  const std::size_t end = text.find_first_of(delimiters, first);
  return text.substr(first, end == std::string::npos ? std::string::npos : end - first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool wrapped = (data[0] & 1) != 0;
  std::string token = wrapped ? "eyJhbGciOiJub25lIn0." + urlSafeBase64(rest) + ".c2ln" : rest;
  token = token.substr(0, token.find('\0'));
  if (token.size() >= sizeof(AuthContext::accessToken)) return 0;

  static AuthContext context;
  std::memset(&context, 0, sizeof context);
  std::memcpy(context.accessToken, token.data(), token.size());
  std::memcpy(context.userId, kUnchanged, sizeof kUnchanged);

  vqx::auth::extractUserId(&context);
  FUZZ_CHECK(vqxfuzz::terminated(context.userId));
  FUZZ_CHECK(context.userId[0] != '\0');
  if (wrapped) FUZZ_CHECK(expectedId(rest) == context.userId);
  return 0;
}
