// The failure path on any answer: parseApiError on the body, and fillErrorInfo on an HTTP
// error answer carrying it. Every text field ends within its width.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "transport/error_info.h"

namespace {

void expectTerminated(const RestErrorInfo& info) {
  FUZZ_CHECK(vqxfuzz::terminated(info.message));
  FUZZ_CHECK(vqxfuzz::terminated(info.requestId));
  FUZZ_CHECK(vqxfuzz::terminated(info.apiError.message));
  FUZZ_CHECK(vqxfuzz::terminated(info.apiError.developerMessage));
  FUZZ_CHECK(std::strlen(info.message) <= 1022);
  FUZZ_CHECK(std::strlen(info.apiError.message) <= 1022);
  FUZZ_CHECK(std::strlen(info.apiError.developerMessage) <= 1022);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body = vqxfuzz::asText(data, size);

  ApiError error;
  std::memset(&error, 'e', sizeof error);
  const int parsed = vqx::parseApiError(body.c_str(), &error);
  FUZZ_CHECK(vqxfuzz::oneOf(parsed, {VQX_OK, VQX_E_TOO_LONG, VQX_E_INVALID_ARG}));
  if (parsed == VQX_E_INVALID_ARG) {
    FUZZ_CHECK(body.empty());
  } else {
    FUZZ_CHECK(vqxfuzz::terminated(error.message) && vqxfuzz::terminated(error.developerMessage));
  }

  vqx::RestResponse response;
  response.completed = true;
  response.code = 400 + static_cast<int>(size % 200);
  response.body.assign(reinterpret_cast<const char*>(data), size);
  RestErrorInfo info;
  std::memset(&info, 'i', sizeof info);
  // What the caller left: texts as long as the library itself would write them.
  info.message[sizeof info.message - 2] = '\0';
  info.requestId[sizeof info.requestId - 2] = '\0';
  info.apiError.message[sizeof info.apiError.message - 2] = '\0';
  info.apiError.developerMessage[sizeof info.apiError.developerMessage - 2] = '\0';
  const int status = vqx::fillErrorInfo(response, "request-id", &info);
  FUZZ_CHECK(status == VQX_E_HTTP);
  FUZZ_CHECK(info.status == response.code);
  FUZZ_CHECK(std::strcmp(info.requestId, "request-id") == 0);
  expectTerminated(info);
  // The message is the body up to its first NUL, cut to the field.
  FUZZ_CHECK(body.compare(0, std::strlen(info.message), info.message) == 0);
  return 0;
}
