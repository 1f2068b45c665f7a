// The token readers and importAuthContext. The blob is the one text a caller stores to get
// its context back, so every path that decodes it wipes the decoded text and the parsed
// document before they are released.
#include "auth/auth_context.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>

#include "base/boundary.h"
#include "base/bounded_copy.h"
#include "base/json.h"
#include "base/json_members.h"
#include "base/secret_string.h"
#include "platform/secure_wipe.h"
#include "platform/vqx_crypt.h"

namespace vqx::auth {
namespace {

// Fixed-width fields are filled with one less than their width (so at most width - 2
// characters), except authBlob, which takes up to 4095.
constexpr std::size_t kContextVersionCopySize = sizeof(AuthContext::version) - 1;
constexpr std::size_t kTokenCopySize = sizeof(AuthContext::accessToken) - 1;
constexpr std::size_t kBlobCopySize = sizeof(AuthContext::authBlob);
constexpr std::size_t kMaxBlobLength = kBlobCopySize - 1;

constexpr int64_t kDefaultAccessTtl = 86400;     // one day
constexpr int64_t kDefaultRefreshTtl = 1728000;  // twenty days

// The user id follows the path segment users between two escaped slashes, as JSON writers
// escape them, and ends at the next of these delimiters.
constexpr const char* kUserSegment = "\\/users\\/";
constexpr const char* kUserIdDelimiters = "\\\",}";
constexpr std::size_t kTokenPartLimit = sizeof(AuthContext::accessToken);
constexpr int kMaxDecodedPayload = 2047;

// Neither an object nor null: the document cannot hold members.
bool cannotHoldMembers(const Json::Value& root) {
  return !root.isObject() && !root.isNull();
}

// A token of the blob: absent is the empty text, null refuses the document.
int copyBlobToken(const Json::Value& root, const char* name, char* field) {
  const char* text = "";
  switch (readString(findMember(root, name), text)) {
    case JsonMember::kNull:
      return VQX_E_INVALID_ARG;
    case JsonMember::kWrongShape:
      return VQX_E_BAD_ANSWER;
    case JsonMember::kAbsent:
    case JsonMember::kValue:
      break;
  }
  return boundedCopy(field, kTokenCopySize, text);
}

// A token of the direct answer: absent and null both mean the answer lacks it.
int copyAnswerToken(const Json::Value& root, const char* name, char* field) {
  const char* text = nullptr;
  switch (readString(findMember(root, name), text)) {
    case JsonMember::kAbsent:
    case JsonMember::kNull:
      return VQX_E_INVALID_ARG;
    case JsonMember::kWrongShape:
      return VQX_E_BAD_ANSWER;
    case JsonMember::kValue:
      break;
  }
  return boundedCopy(field, kTokenCopySize, text);
}

// Time members: absent or null take the default; false for the wrong shape. The creation time
// is 64-bit (asInt64), the lifetimes are 32-bit (asInt).
bool readTime64(const Json::Value& root, const char* name, int64_t fallback, int64_t& out) {
  out = fallback;
  return readInt64(findMember(root, name), out) != JsonMember::kWrongShape;
}

bool readTime32(const Json::Value& root, const char* name, int64_t fallback, int64_t& out) {
  int32_t value = 0;
  const JsonMember found = readInt32(findMember(root, name), value);
  out = found == JsonMember::kValue ? value : fallback;
  return found != JsonMember::kWrongShape;
}

// A creation time near the end of the 64-bit range plus a lifetime must not overflow.
bool addTime(int64_t base, int64_t offset, int64_t& out) {
  if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) ||
      (offset < 0 && base < std::numeric_limits<int64_t>::min() - offset)) {
    return false;
  }
  out = base + offset;
  return true;
}

int readBlobDocument(const Json::Value& root, AuthContext* context) {
  if (cannotHoldMembers(root)) return VQX_E_BAD_ANSWER;

  const char* version = "";  // absent or null
  if (readString(findMember(root, "version"), version) == JsonMember::kWrongShape) {
    return VQX_E_BAD_ANSWER;
  }
  int status = boundedCopy(context->version, kContextVersionCopySize, version);
  if (status != VQX_OK) return status;
  status = copyBlobToken(root, "access_token", context->accessToken);
  if (status != VQX_OK) return status;
  status = copyBlobToken(root, "refresh_token_blob", context->refreshTokenText);
  if (status != VQX_OK) return status;

  int64_t creation = 0;
  if (!readTime64(root, "creation_time", 0, creation)) return VQX_E_BAD_ANSWER;
  context->creationTime = creation;

  int64_t ttl = 0;
  if (!readTime32(root, "access_ttl", kDefaultAccessTtl, ttl) ||
      !addTime(creation, ttl, context->accessExpiry)) {
    return VQX_E_BAD_ANSWER;
  }
  if (!readTime32(root, "refresh_ttl", kDefaultRefreshTtl, ttl) ||
      !addTime(creation, ttl, context->refreshExpiry)) {
    return VQX_E_BAD_ANSWER;
  }
  // Absent or null: the token lives as long as the refresh token.
  if (!readTime32(root, "expires_in", context->refreshExpiry - creation, ttl) ||
      !addTime(creation, ttl, context->tokenExpiry)) {
    return VQX_E_BAD_ANSWER;
  }

  extractUserId(context);
  return VQX_OK;
}

// The direct reading of the text in authBlob (a token answer kept whole).
int readDirectBlob(AuthContext* context) {
  SecretJson answer;
  if (!parseAnswer(context->authBlob, answer.root())) {
    return VQX_E_BAD_ANSWER;
  }
  return readTokenResponse(answer.root(), context);
}

// Turns a token part in the URL-safe alphabet, with or without padding, into strict
// standard Base64. False when no Base64 text has that length.
bool toStandardBase64(const char* part, std::size_t length, char* out, std::size_t outSize,
                      std::size_t& outLength) {
  while (length > 0 && part[length - 1] == '=') --length;
  if (length % 4 == 1) return false;
  const std::size_t padded = (length + 3) / 4 * 4;
  if (padded + 1 > outSize) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = part[i];
    out[i] = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  for (std::size_t i = length; i < padded; ++i) out[i] = '=';
  out[padded] = '\0';
  outLength = padded;
  return true;
}

}  // namespace

int parseAuthBlob(AuthContext* context) {
  if (context == nullptr) return VQX_E_INVALID_ARG;
  const std::size_t blobLength = strnlen(context->authBlob, sizeof context->authBlob);
  // An unterminated field would be read beyond its end.
  if (blobLength == 0 || blobLength == sizeof context->authBlob) return VQX_E_INVALID_ARG;

  const int decodedLength = Base64GetDecodeLength(static_cast<int>(blobLength));
  if (decodedLength < 1) return VQX_E_EMPTY_BLOB;
  SecretString decoded;
  try {
    decoded.assign(static_cast<std::size_t>(decodedLength) + 1, '\0');
  } catch (const std::bad_alloc&) {
    return VQX_E_NO_MEMORY;
  }
  int capacity = decodedLength;
  if (Base64Decode(context->authBlob, static_cast<int>(blobLength),
                   reinterpret_cast<unsigned char*>(decoded.data()), &capacity) != 0) {
    return VQX_E_BASE64;
  }
  decoded[static_cast<std::size_t>(capacity)] = '\0';

  SecretJson document;
  const bool parsed = parseAnswer(decoded.c_str(), document.root());
  SecretString().swap(decoded);  // the decoded text goes before the document is read
  return parsed ? readBlobDocument(document.root(), context) : VQX_E_BAD_ANSWER;
}

int readTokenResponse(const Json::Value& answer, AuthContext* context) {
  if (context == nullptr) return VQX_E_INVALID_ARG;
  if (cannotHoldMembers(answer)) return VQX_E_BAD_ANSWER;
  int status = copyAnswerToken(answer, "access_token", context->accessToken);
  if (status != VQX_OK) return status;
  extractUserId(context);
  status = copyAnswerToken(answer, "refresh_token", context->refreshTokenText);
  if (status != VQX_OK) return status;

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  context->creationTime = now;
  context->accessExpiry = now + kDefaultAccessTtl;
  context->refreshExpiry = now + kDefaultRefreshTtl;
  context->tokenExpiry = context->refreshExpiry;
  return VQX_OK;
}

void extractUserId(AuthContext* context) noexcept {
  if (context == nullptr || context->accessToken[0] == '\0') return;

  SecretBuffer<kTokenPartLimit + 1> token;
  std::memcpy(token.data, context->accessToken, strnlen(context->accessToken, kTokenPartLimit));

  // The second part: leading dots are skipped and a run of dots is one separator.
  const char* cursor = token.data + std::strspn(token.data, ".");
  cursor += std::strcspn(cursor, ".");
  cursor += std::strspn(cursor, ".");
  const std::size_t partLength = std::strcspn(cursor, ".");
  if (partLength == 0) return;

  // Tokens carry their parts in the URL-safe alphabet without padding.
  SecretBuffer<kTokenPartLimit + 4> standard;
  std::size_t standardLength = 0;
  if (!toStandardBase64(cursor, partLength, standard.data, sizeof standard.data, standardLength)) {
    return;
  }
  if (Base64GetDecodeLength(static_cast<int>(standardLength)) > kMaxDecodedPayload) return;

  SecretBuffer<kMaxDecodedPayload + 1> payload;
  int capacity = kMaxDecodedPayload;
  // A refused text leaves the buffer zeroed, which finds nothing below.
  Base64Decode(standard.data, static_cast<int>(standardLength),
               reinterpret_cast<unsigned char*>(payload.data), &capacity);

  const char* segment = std::strstr(payload.data, kUserSegment);
  if (segment == nullptr) return;
  const char* id = segment + std::strlen(kUserSegment);
  id += std::strspn(id, kUserIdDelimiters);
  const std::size_t idLength = std::strcspn(id, kUserIdDelimiters);
  if (idLength == 0) return;
  // The payload holds at most 2047 characters, so the id always fits.
  std::memcpy(context->userId, id, idLength);
  context->userId[idLength] = '\0';
}

int importStoredText(const char* storedText, AuthContext* context) {
  if (storedText == nullptr || context == nullptr || storedText[0] == '\0') {
    return VQX_E_INVALID_ARG;
  }
  platform::secureWipe(context, sizeof *context);
  boundedCopy(context->authBlob, kBlobCopySize, storedText);  // a longer text is cut
  const int status = parseAuthBlob(context);
  if (status != VQX_E_BASE64) return status;
  return readDirectBlob(context);
}

int restoreTokens(AuthContext* context) {
  const int status = parseAuthBlob(context);
  if (status != VQX_E_BASE64) return status;
  // A context signed in with the direct flavour keeps the plain token answer as its blob.
  return readDirectBlob(context);
}

int readAuthAnswer(std::string_view body, bool direct, AuthContext* context) {
  if (context == nullptr) return VQX_E_INVALID_ARG;
  SecretJson answer;
  if (!parseAnswer(body, answer.root())) return VQX_E_BAD_ANSWER;
  if (direct) {
    boundedCopy(context->authBlob, kBlobCopySize, body);  // kept whole, or cut
    return readTokenResponse(answer.root(), context);
  }
  if (cannotHoldMembers(answer.root())) return VQX_E_BAD_ANSWER;
  const char* blob = nullptr;
  switch (readString(findMember(answer.root(), "zul_auth_blob"), blob)) {
    case JsonMember::kAbsent:
    case JsonMember::kNull:
      return VQX_E_INVALID_ARG;  // no blob, as for an empty one
    case JsonMember::kWrongShape:
      return VQX_E_BAD_ANSWER;
    case JsonMember::kValue:
      break;
  }
  if (std::strlen(blob) > kMaxBlobLength) return VQX_E_TOO_LONG;
  boundedCopy(context->authBlob, kBlobCopySize, blob);
  return parseAuthBlob(context);
}

}  // namespace vqx::auth

extern "C" VQX_API int VQX_CALL importAuthContext(const char* storedText, AuthContext* context) {
  return vqx::guardCall([&] { return vqx::auth::importStoredText(storedText, context); });
}
