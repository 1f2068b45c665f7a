// Tokens the emulator issues: signed JSON Web Tokens (HS256) carrying the user id, random
// refresh tokens, and the Base64 authentication blob that wraps them for the client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vqxemu {

std::string base64Encode(const std::string& bytes);     // standard alphabet, padded
std::string base64UrlEncode(const std::string& bytes);  // URL alphabet, no padding
bool base64UrlDecode(const std::string& text, std::string& bytes);

// `count` bytes from OpenSSL's random generator, raw or as lower-case hex (2 * count chars).
std::string randomBytes(size_t count);
std::string randomHex(size_t count);

struct AccessClaims {
  std::string userId;
  int64_t issuedAt = 0;
  int64_t expiresAt = 0;
};

class TokenSigner {
 public:
  TokenSigner();  // draws a fresh signing key
  ~TokenSigner();
  TokenSigner(const TokenSigner&) = delete;
  TokenSigner& operator=(const TokenSigner&) = delete;

  // The payload names the user as the path ".../users/<id>" with escaped slashes, the way a
  // JSON writer that escapes '/' spells it, and is padded with blanks to a multiple of three
  // bytes: its Base64 text is then the same in both alphabets and needs no padding, so a
  // strict standard decoder reads it too.
  std::string issue(const AccessClaims& claims, const std::string& tokenId) const;
  // Checks the form and the signature (not the expiry); fills the claims.
  bool verify(const std::string& token, AccessClaims& claims) const;

 private:
  std::string sign(const std::string& signingInput) const;
  std::vector<unsigned char> key_;
};

}  // namespace vqxemu
