// Base64, random identifiers and HS256 tokens for the emulator (OpenSSL underneath).
#include "tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace vqxemu {
namespace {

// Both alphabets map a six-bit value to its index and differ just at 62 and 63, which is why one
// encoder serves both. kUrl is also the decoder's lookup table, so the order of its characters
// must not change.
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHeader[] = "{\"alg\":\"HS256\",\"typ\":\"JWT\"}";

std::string encode(const std::string& bytes, const char* alphabet, bool pad) {
  std::string out;
  size_t i = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  // Whole groups of three bytes become four characters here; the bound leaves one or two bytes for
  // the tail below.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // A one-byte tail gives two characters and a two-byte tail three, with the missing low bits as
  // zeros. "M" (77) splits into 19 and 16, so it becomes "TQ==" padded or "TQ" unpadded.
  if (i < bytes.size()) {
    unsigned v = in[i] << 16;
    const bool two = i + 1 < bytes.size();
    if (two) v |= in[i + 1] << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (two) out += alphabet[(v >> 6) & 63];
    if (pad) out += two ? "=" : "==";
  }
  return out;
}

// A plain text search, not a JSON parser: the name must be followed directly by its colon, as
// issue() writes it. A missing or non-numeric member gives -1.
int64_t readInteger(const std::string& payload, const std::string& member) {
  const std::string key = "\"" + member + "\":";
  const size_t at = payload.find(key);
  if (at == std::string::npos) return -1;
  long long value = -1;
  if (std::sscanf(payload.c_str() + at + key.size(), "%lld", &value) != 1) return -1;
  return value;
}

}  // namespace

std::string base64Encode(const std::string& bytes) {
  return encode(bytes, kStandard, true);
}
std::string base64UrlEncode(const std::string& bytes) {
  return encode(bytes, kUrl, false);
}

// Strict: any character outside the URL alphabet, '=' included, fails, and bytes may then hold a
// partial result.
bool base64UrlDecode(const std::string& text, std::string& bytes) {
  bytes.clear();
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    for (int k = 0; k < 64; ++k) {
      if (kUrl[k] == c) {
        v = k;
        break;
      }
    }
    if (v < 0) return false;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    // At most six bits are left over between rounds, so one byte at a time is enough. For "TQ" the
    // buffer is 19 * 64 + 16 = 1232 with 12 bits; shifting by 4 gives 77, "M", and the last 4 bits
    // are dropped.
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // One character beyond a group of four carries six bits, too few for a byte, so no encoder
  // produces that length.
  return text.size() % 4 != 1;
}

std::string randomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<int>(count)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return bytes;
}

std::string randomHex(size_t count) {
  std::string bytes = randomBytes(count);
  std::string hex;
  char pair[3];
  for (char b : bytes) {
    // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which would
    // print more than two digits.
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(b));
    hex += pair;
  }
  OPENSSL_cleanse(&bytes[0], bytes.size());
  return hex;
}

// Each signer has its own key, so a token verifies only with the object that issued it and not
// after a restart.
TokenSigner::TokenSigner() : key_(32) {
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
}

TokenSigner::~TokenSigner() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

std::string TokenSigner::sign(const std::string& signingInput) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
           reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
           &length) == nullptr) {
    throw std::runtime_error("HMAC failed");
  }
  // The length is passed explicitly because the MAC is binary and may contain zero bytes; 32 bytes
  // become 43 characters.
  return base64UrlEncode(std::string(reinterpret_cast<char*>(mac), length));
}

std::string TokenSigner::issue(const AccessClaims& claims, const std::string& tokenId) const {
  // Only characters below '>' and letters go in: no byte of the payload can then produce the
  // sextets 62 or 63, so no '+', '/', '-' or '_' appears in its Base64 text.
  std::string payload =
      "{\"iss\":\"vqx-emulator\",\"sub\":\"https:\\/\\/localhost\\/users\\/" + claims.userId +
      "\",\"uid\":\"" + claims.userId + "\",\"iat\":" + std::to_string(claims.issuedAt) +
      ",\"exp\":" + std::to_string(claims.expiresAt) + ",\"jti\":\"" + tokenId + "\"";
  while ((payload.size() + 1) % 3 != 0) payload += ' ';
  // The loop leaves room for this brace: 100 bytes get one blank, and the brace makes 102, a
  // multiple of three.
  payload += '}';
  const std::string input = base64UrlEncode(kHeader) + "." + base64UrlEncode(payload);
  return input + "." + sign(input);
}

// The claims are written only after every check has passed, so a false result leaves them
// untouched.
bool TokenSigner::verify(const std::string& token, AccessClaims& claims) const {
  const size_t first = token.find('.');
  if (first == std::string::npos) return false;
  const size_t second = token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return false;
  }
  // The signature covers header and payload exactly as received, and it is checked before anything
  // is decoded. The header's algorithm is never read; HS256 is always used.
  const std::string input = token.substr(0, second);
  const std::string expected = sign(input);
  const std::string given = token.substr(second + 1);
  // The sizes must match first, since the comparison reads that many bytes from both;
  // CRYPTO_memcmp takes the same time wherever they differ.
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0) {
    return false;
  }
  std::string payload;
  if (!base64UrlDecode(token.substr(first + 1, second - first - 1), payload)) return false;
  const std::string uidKey = "\"uid\":\"";
  const size_t at = payload.find(uidKey);
  if (at == std::string::npos) return false;
  const size_t end = payload.find('"', at + uidKey.size());
  if (end == std::string::npos) return false;
  claims.userId = payload.substr(at + uidKey.size(), end - at - uidKey.size());
  claims.issuedAt = readInteger(payload, "iat");
  claims.expiresAt = readInteger(payload, "exp");
  return true;
}

}  // namespace vqxemu
