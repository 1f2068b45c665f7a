// Strict standard Base64 for the companion crypto interface. The decoder refuses anything
// that is not canonical Base64: importing a stored context relies on that refusal to tell a
// blob from a plain JSON token answer.
#include <cstring>

#include "platform/secure_wipe.h"
#include "platform/vqx_crypt.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of every byte of the alphabet, -1 for the others: one lookup per character of a
// blob of a thousand characters instead of a chain of range tests.
struct DecodeTable {
  signed char value[256];
  constexpr DecodeTable() : value() {
    for (int c = 0; c < 256; ++c) value[c] = -1;
    for (int i = 0; i < 26; ++i) {
      value['A' + i] = static_cast<signed char>(i);
      value['a' + i] = static_cast<signed char>(26 + i);
    }
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<signed char>(52 + i);
    value[static_cast<unsigned char>('+')] = 62;
    value[static_cast<unsigned char>('/')] = 63;
  }
};
constexpr DecodeTable kDecodeTable;

int decodeChar(unsigned char c) {
  return kDecodeTable.value[c];
}

}  // namespace

extern "C" int Base64GetEncodeLength(int byteCount) {
  if (byteCount <= 0) return 0;
  return ((byteCount + 2) / 3) * 4;
}

extern "C" int Base64Encode(const unsigned char* bytes, int count, char* out) {
  if (out == nullptr) return -1;
  if (bytes == nullptr || count <= 0) {
    out[0] = '\0';
    return 0;
  }
  int o = 0;
  int i = 0;
  for (; i + 2 < count; i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (i < count) {
    unsigned v = bytes[i] << 16;
    if (i + 1 < count) v |= bytes[i + 1] << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = (i + 1 < count) ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  out[o] = '\0';
  return 0;
}

extern "C" int Base64GetDecodeLength(int textLength) {
  if (textLength < 4) return 0;
  return (textLength / 4) * 3;
}

extern "C" int Base64Decode(const char* text, int length, unsigned char* out, int* capacity) {
  if (text == nullptr || out == nullptr || capacity == nullptr || length <= 0 || length % 4 != 0) {
    return -1;
  }
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  int padding = 0;
  if (in[length - 1] == '=') padding = (in[length - 2] == '=') ? 2 : 1;
  const int decodedLength = (length / 4) * 3 - padding;
  if (decodedLength > *capacity) return -2;

  int o = 0;
  int i = 0;
  // Every group but the last holds four characters of the alphabet and no padding: one test
  // for the four lookups (a byte outside the alphabet gives a negative value).
  for (; i + 4 < length; i += 4) {
    const int a = decodeChar(in[i]);
    const int b = decodeChar(in[i + 1]);
    const int c = decodeChar(in[i + 2]);
    const int d = decodeChar(in[i + 3]);
    if ((a | b | c | d) < 0) {
      vqx::platform::secureWipe(out, static_cast<size_t>(o));
      return -1;
    }
    const unsigned triple = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
                            (static_cast<unsigned>(c) << 6) | static_cast<unsigned>(d);
    out[o] = static_cast<unsigned char>(triple >> 16);
    out[o + 1] = static_cast<unsigned char>(triple >> 8);
    out[o + 2] = static_cast<unsigned char>(triple);
    o += 3;
  }
  // The last group, where the padding may stand.
  {
    int v[4];
    for (int k = 0; k < 4; ++k) {
      if (k >= 4 - padding) {
        v[k] = 0;
        continue;
      }
      v[k] = decodeChar(in[i + k]);
      if (v[k] < 0) {
        vqx::platform::secureWipe(out, static_cast<size_t>(o));
        return -1;
      }
    }
    // Canonical form only: the bits that padding drops must be zero.
    if ((padding == 2 && (v[1] & 0x0F) != 0) || (padding == 1 && (v[2] & 0x03) != 0)) {
      vqx::platform::secureWipe(out, static_cast<size_t>(o));
      return -1;
    }
    const unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out[o++] = static_cast<unsigned char>(triple >> 16);
    if (padding < 2) out[o++] = static_cast<unsigned char>(triple >> 8);
    if (padding < 1) out[o++] = static_cast<unsigned char>(triple);
  }
  *capacity = o;
  return 0;
}
