// The error record: what a failed request leaves for the caller, read from the transport's
// response.
#include "transport/error_info.h"

#include <curl/curl.h>
#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "base/bounded_copy.h"
#include "base/json.h"
#include "base/json_members.h"

namespace vqx {
namespace {

// Text fields of RestErrorInfo are filled with one less than their width.
constexpr std::size_t kMessageCopySize = sizeof(RestErrorInfo::message) - 1;
constexpr std::size_t kRequestIdCopySize = sizeof(RestErrorInfo::requestId) - 1;
constexpr std::size_t kApiTextCopySize = sizeof(ApiError::message) - 1;

}  // namespace

int parseApiError(const char* body, ApiError* error) {
  if (body == nullptr || body[0] == '\0' || error == nullptr) return VQX_E_INVALID_ARG;

  // However the parse ends (not JSON, cut short, nested too deep), the members read before it
  // stopped are reported: the error record says as much as the answer did. A body naming a
  // member twice says two things at once: none of its members is taken.
  Json::Value root;
  if (parseJson(body, root) == JsonParse::kDuplicate || !root.isObject()) {
    root = Json::Value(Json::objectValue);
  }

  std::memset(error, 0, sizeof *error);
  // Every read below writes only for a value of its rule: a member absent, null or of another
  // type reads as absent (-1, the empty text), so a malformed body still fills the record.
  error->code = -1;
  readInt32(findMember(root, "code"), error->code);
  error->status = -1;
  readInt32(findMember(root, "status"), error->status);

  const char* message = "";
  readString(findMember(root, "message"), message);
  if (boundedCopy(error->message, kApiTextCopySize, message) == VQX_E_TOO_LONG) {
    return VQX_E_TOO_LONG;
  }
  // "developers_message" wins over "developer_message" when both are present.
  for (const char* name : {"developer_message", "developers_message"}) {
    const char* developer = nullptr;
    if (readString(findMember(root, name), developer) == JsonMember::kValue) {
      boundedCopy(error->developerMessage, kApiTextCopySize, developer);
    }
  }
  return VQX_OK;
}

void fillTransferError(const RestResponse& response, RestErrorInfo* info) {
  info->status = response.code;
  if (response.code != CURLE_LOGIN_DENIED) return;
  info->apiError.status = kProxyAuthRequired;
  info->apiError.code = response.proxy.offeredSchemes;
  if (!response.proxy.basicRealm.empty()) {
    boundedCopy(info->apiError.message, kApiTextCopySize, response.proxy.basicRealm.c_str());
  }
}

int fillErrorInfo(const RestResponse& response, const char* requestId, RestErrorInfo* info) {
  info->status = response.code;
  boundedCopy(info->message, kMessageCopySize, response.body.c_str());
  if (response.completed) {
    if (requestId != nullptr) boundedCopy(info->requestId, kRequestIdCopySize, requestId);
    parseApiError(response.body.c_str(), &info->apiError);
    return VQX_E_HTTP;
  }
  fillTransferError(response, info);
  return VQX_E_TRANSFER;
}

}  // namespace vqx
