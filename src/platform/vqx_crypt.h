// The companion crypto library's interface: random bytes and Base64. On the product's
// platform the real companion library provides these five functions; this project ships a
// stand-in with the same contract (a cryptographic random source, strict standard Base64).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Fills `buffer` with `count` unpredictable bytes from the operating system. Returns 0, or
// non-zero if the source failed (the buffer is then zeroed, never left half random).
int GenerateRandom(unsigned char* buffer, int count);

// Length of the Base64 text of `byteCount` bytes, without the terminator.
int Base64GetEncodeLength(int byteCount);

// Writes the padded standard Base64 text of `count` bytes to `out` and terminates it. `out`
// holds at least Base64GetEncodeLength(count) + 1 bytes. Returns 0.
int Base64Encode(const unsigned char* bytes, int count, char* out);

// Upper bound of the decoded length of a Base64 text of `textLength` characters; 0 or less
// when such a text decodes to nothing.
int Base64GetDecodeLength(int textLength);

// Decodes `length` characters of strict standard Base64 (alphabet A-Z a-z 0-9 + /, padded to
// a multiple of four, "=" only at the end, no blanks or line breaks). `*capacity` holds the
// size of `out` on entry and the decoded length on success. Returns 0 on success, non-zero
// for a text that is not Base64 or does not fit; `out` is then left zeroed.
int Base64Decode(const char* text, int length, unsigned char* out, int* capacity);

#ifdef __cplusplus
}
#endif
