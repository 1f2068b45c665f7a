// getClientVersion: the client details under the version path. The request carries no
// identity, only a fresh session id, so it works before anyone has signed in.
#include <cstring>
#include <utility>

#include "VantQixRestClient.h"
#include "base/boundary.h"
#include "base/bounded_copy.h"
#include "base/library_state.h"
#include "settings/answer_members.h"
#include "settings/settings_readers.h"
#include "settings/settings_request.h"
#include "transport/rest_handler.h"
#include "transport/service_request.h"

namespace vqx::settings {
namespace {

// Every text of ClientVersion is copied with one less than its width (at most 1022 characters).
constexpr std::size_t kClientVersionFieldCopySize = sizeof(ClientVersion::base_url) - 1;

int clientVersion(const char* host, ClientVersion* version, RestErrorInfo* errorInfo) {
  if (host == nullptr || host[0] == '\0' || version == nullptr || errorInfo == nullptr) {
    return VQX_E_INVALID_ARG;
  }
  const std::string sessionId = freshSessionId();
  ServiceRequest request;
  request.baseUrl = buildBaseUrl(host) + config().versionPath;
  request.resource = "clientDetails";
  request.headers["x-tolm-session-id"] = sessionId;
  return fetchAndRead(std::move(request), kHttpOk, sessionId.c_str(), errorInfo,
                      [&](std::string_view body) { return readClientVersion(body, version); });
}

}  // namespace

int readClientVersion(std::string_view body, ClientVersion* version) {
  Json::Value root;
  if (!parseKeepingWhatWasRead(body, root)) return VQX_E_BAD_ANSWER;
  // Filled in a copy, so that an answer of the wrong shape leaves the caller's record as it
  // was; fields after a cut text keep the caller's content either way.
  ClientVersion draft;
  std::memcpy(&draft, version, sizeof draft);
  // The reading order differs from the field order: the version comes before the download URL.
  struct Field {
    const char* member;
    char* destination;
  };
  const Field fields[] = {
      {"base_url", draft.base_url},
      {"api_path", draft.api_path},
      {"uri_path", draft.uri_path},
      {"zul_client_version", draft.zul_client_version},
      {"zul_client_download_url", draft.zul_client_download_url},
  };
  std::string text;
  int status = VQX_OK;
  for (const Field& field : fields) {
    if (!memberAsText(root, field.member, text)) return VQX_E_BAD_ANSWER;
    status = boundedCopy(field.destination, kClientVersionFieldCopySize, text.c_str());
    if (status != VQX_OK) break;
  }
  std::memcpy(version, &draft, sizeof draft);
  return status;
}

}  // namespace vqx::settings

extern "C" VQX_API int VQX_CALL getClientVersion(const char* host, ClientVersion* version,
                                                 RestErrorInfo* errorInfo) {
  return vqx::guardCall([&] { return vqx::settings::clientVersion(host, version, errorInfo); });
}
