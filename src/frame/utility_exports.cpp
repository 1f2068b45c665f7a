// decodeEscapedURL, freeRestCallData, terminateCCApiServer and destroyKerberosCache_test_code.
// None of them touches the library's process-wide state or the proxy lock.
#include "frame/utility_exports.h"

#include <curl/curl.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "VantQixRestClient.h"
#include "base/boundary.h"
#include "base/bounded_copy.h"
#include "platform/process_list.h"
#include "transport/curl_memory.h"

namespace vqx::frame {

int decodeEscapedText(const char* text, char** result, CallerBlocks& blocks) noexcept {
  if (result == nullptr || text == nullptr || text[0] == '\0') return VQX_E_INVALID_ARG;
  // A handle of its own: decoding needs no configuration. The hold sets libcurl up with the
  // wiping functions when the library was not initialised (curl_easy_init would not).
  const CurlGlobalHold curl;
  if (!curl.held()) return VQX_E_TRANSFER;
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return VQX_E_TRANSFER;
  const std::size_t length = std::strlen(text);
  // libcurl takes an int length; 0 makes it measure the text itself, which it does with a
  // size_t, so a text beyond INT_MAX is still decoded whole.
  const int givenLength =
      length <= static_cast<std::size_t>(INT_MAX) ? static_cast<int>(length) : 0;
  int decodedLength = 0;
  char* decoded = curl_easy_unescape(handle, text, givenLength, &decodedLength);
  if (decoded == nullptr) {
    curl_easy_cleanup(handle);
    return VQX_E_UNESCAPE;
  }
  // The result is a plain text: an encoded NUL (%00) ends it, whatever libcurl's length says.
  const std::size_t size = std::strlen(decoded) + 1;
  char* block = blocks.allocate(size);
  *result = block;
  int status = VQX_OK;
  if (block != nullptr) {
    boundedCopy(block, size, decoded);
  } else {
    // Reporting success here would hand the caller a null text as a decoded one.
    status = VQX_E_NO_MEMORY;
  }
  curl_free(decoded);
  curl_easy_cleanup(handle);
  return status;
}

}  // namespace vqx::frame

extern "C" {

VQX_API int VQX_CALL decodeEscapedURL(const char* text, char** result) {
  return vqx::guardCall([&] { return vqx::frame::decodeEscapedText(text, result); });
}

VQX_API void VQX_CALL freeRestCallData(char* data) {
  vqx::guardVoidCall([&] { std::free(data); }, vqx::platform::kShallowStackWipeDepth);
}

VQX_API int VQX_CALL terminateCCApiServer(void) {
  // Whether anything was found or stopped is not the caller's concern: always VQX_OK.
  return vqx::guardCall([] {
    vqx::platform::terminateProcessesByName(vqx::frame::kCredentialCacheServerName);
    return VQX_OK;
  });
}

VQX_API void VQX_CALL destroyKerberosCache_test_code(void) {
  // Kept only so that callers linking against it still load; does nothing.
  vqx::guardVoidCall([] {});
}

}  // extern "C"
