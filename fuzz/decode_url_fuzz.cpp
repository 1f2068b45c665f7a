// decodeEscapedURL's decoder on any text, against a plain reading of percent-encoding: "%"
// and two hexadecimal digits give that byte, anything else stays, and the result ends at the
// first NUL it holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VantQixRestClient.h"
#include "frame/utility_exports.h"
#include "fuzz_check.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string reference(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out.substr(0, out.find('\0'));
}

struct RefusingBlocks : vqx::CallerBlocks {
  char* allocate(std::size_t) noexcept override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = vqxfuzz::asText(data, size);
  char* result = reinterpret_cast<char*>(&result);  // must be overwritten or left alone
  const int status = vqx::frame::decodeEscapedText(text.c_str(), &result);
  if (text.empty()) {
    FUZZ_CHECK(status == VQX_E_INVALID_ARG);
    FUZZ_CHECK(result == reinterpret_cast<char*>(&result));
    return 0;
  }
  FUZZ_CHECK(status == VQX_OK);
  FUZZ_CHECK(result != nullptr && reference(text) == result);
  std::free(result);

  RefusingBlocks refusing;
  FUZZ_CHECK(vqx::frame::decodeEscapedText(text.c_str(), &result, refusing) == VQX_E_NO_MEMORY);
  FUZZ_CHECK(result == nullptr);
  return 0;
}
