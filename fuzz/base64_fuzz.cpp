// The strict Base64 decoder on any text: what it accepts is canonical (encoding the result
// gives the text back), what it refuses leaves the output zeroed, and every byte string
// survives encoding and decoding.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "platform/vqx_crypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const int length = static_cast<int>(size);
  const char* text = reinterpret_cast<const char*>(data);

  const int bound = Base64GetDecodeLength(length);
  std::vector<unsigned char> out(static_cast<std::size_t>(bound > 0 ? bound : 0) + 1, 0);
  int capacity = bound > 0 ? bound : 0;
  const int decoded = Base64Decode(text, length, out.data(), &capacity);
  if (decoded == 0) {
    FUZZ_CHECK(bound > 0 && capacity >= 0 && capacity <= bound);
    FUZZ_CHECK(Base64GetEncodeLength(capacity) == length);
    std::vector<char> again(static_cast<std::size_t>(length) + 1, 0);
    Base64Encode(out.data(), capacity, again.data());
    FUZZ_CHECK(std::memcmp(again.data(), text, size) == 0);
  } else {
    for (unsigned char byte : out) FUZZ_CHECK(byte == 0);
  }

  // The other way round: the input as bytes.
  std::vector<char> encoded(static_cast<std::size_t>(Base64GetEncodeLength(length)) + 1, 'x');
  Base64Encode(data, length, encoded.data());
  const int encodedLength = static_cast<int>(std::strlen(encoded.data()));
  FUZZ_CHECK(encodedLength == Base64GetEncodeLength(length));
  if (size == 0) return 0;
  std::vector<unsigned char> back(static_cast<std::size_t>(Base64GetDecodeLength(encodedLength)));
  int backLength = static_cast<int>(back.size());
  FUZZ_CHECK(Base64Decode(encoded.data(), encodedLength, back.data(), &backLength) == 0);
  FUZZ_CHECK(backLength == length && std::memcmp(back.data(), data, size) == 0);
  // A buffer one byte too small is refused, not overrun.
  int tooSmall = length - 1;
  std::vector<unsigned char> small(size, 0);
  FUZZ_CHECK(Base64Decode(encoded.data(), encodedLength, small.data(), &tooSmall) != 0);
  return 0;
}
