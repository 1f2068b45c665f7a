// genericRestCall: the caller's method, URL, header lines and body through the shared request
// path. The URL is never changed, a header line that would add lines of its own is never sent,
// and nothing of the request or the answer is left in freed memory.
#include "generic/generic_call.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "VantQixRestClient.h"
#include "base/boundary.h"
#include "base/bounded_copy.h"
#include "platform/ascii_case.h"
#include "transport/service_config.h"

namespace vqx::generic {
namespace {

constexpr const char* kBlanks = " \t";

std::string_view trimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::string_view();
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

int runGenericCall(const char* method, const char* url, const char** headerLines, const char* body,
                   int32_t* status, char** responseBody) {
  if (method == nullptr || url == nullptr || headerLines == nullptr || status == nullptr) {
    return VQX_E_INVALID_ARG;
  }
  ServiceRequest request;
  RestResponse response;
  if (!parseGenericMethod(method, request.method)) return VQX_E_INVALID_ARG;
  const int built = buildGenericHeaders(headerLines, freshSessionId(), request.headers);
  if (built != VQX_OK) return built;
  // The URL is the caller's, whole: no scheme put in front, no path or resource behind it.
  request.baseUrl = url;
  // Nothing is parsed here: the body and the caller's copy of it are all it costs.
  request.maxAnswerBytes = VQX_MAX_GENERIC_ANSWER_BYTES;
  if ((request.method == HttpMethod::kPost || request.method == HttpMethod::kPut) &&
      body != nullptr) {
    request.body = body;
  }
  const int sent = sendServiceRequest(std::move(request), response);
  if (sent != VQX_OK) return sent;
  return deliverGenericResponse(response, status, responseBody);
}

}  // namespace

bool parseGenericMethod(const char* method, HttpMethod& out) noexcept {
  if (method == nullptr) return false;
  static const struct {
    const char* name;
    HttpMethod method;
  } kMethods[] = {{"POST", HttpMethod::kPost},
                  {"PUT", HttpMethod::kPut},
                  {"GET", HttpMethod::kGet},
                  {"DELETE", HttpMethod::kDelete}};
  for (const auto& known : kMethods) {
    if (platform::equalsIgnoringAsciiCase(method, known.name)) {
      out = known.method;
      return true;
    }
  }
  return false;
}

int buildGenericHeaders(const char* const* lines, const std::string& sessionId,
                        HeaderMap& headers) {
  headers = requestHeaders(HeaderSet::kGeneric, sessionId);
  if (lines == nullptr) return VQX_OK;
  for (const char* const* entry = lines; *entry != nullptr; ++entry) {
    // Read in place: the value may be a credential, so it is copied only into the map.
    const std::string_view line(*entry);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trimBlanks(line.substr(0, colon));
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (!headerNameIsWireSafe(name) || !headerValueIsWireSafe(value)) return VQX_E_INVALID_ARG;
    headers[std::string(name)].assign(value);
  }
  return VQX_OK;
}

int deliverGenericResponse(const RestResponse& response, int32_t* status, char** responseBody,
                           CallerBlocks& blocks) noexcept {
  if (!response.completed) return VQX_E_TRANSFER;
  const int code = response.code;
  // 204 carries nothing, and a final answer below 200 is not one the caller can use.
  if (code >= kHttpOk && code != kHttpNoContent) {
    if (responseBody != nullptr) {
      const std::size_t size = response.body.size() + 1;
      char* block = blocks.allocate(size);
      *responseBody = block;
      // The block is a plain text: a NUL byte in the body ends it there.
      if (block != nullptr) boundedCopy(block, size, response.body.c_str());
    }
    *status = code;
  }
  return code == kHttpOk || code == kHttpNoContent ? VQX_OK : VQX_E_HTTP;
}

}  // namespace vqx::generic

extern "C" VQX_API int VQX_CALL genericRestCall(const char* method, const char* url,
                                                const char** headerLines, const char* body,
                                                int32_t* status, char** responseBody) {
  return vqx::guardCall([&] {
    return vqx::generic::runGenericCall(method, url, headerLines, body, status, responseBody);
  });
}
