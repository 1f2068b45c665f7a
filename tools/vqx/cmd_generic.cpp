// vqx call: the generic REST call.
#include "commands.h"

namespace vqxcli {

Report runCall(const CallSpec& call) {
  Report report("call");
  std::vector<const char*> lines;
  for (const std::string& line : call.headerLines) lines.push_back(line.c_str());
  lines.push_back(nullptr);
  int32_t httpStatus = 0;
  char* body = nullptr;
  const int status = genericRestCall(call.method.c_str(), call.url.c_str(), lines.data(),
                                     call.body.c_str(), &httpStatus, &body);
  report.setStatus(status);
  report.add("method", call.method);
  report.add("url", call.url);
  // The call writes the status and body for 200 and for any status of 200 or more but 204.
  if (status == VQX_OK || status == VQX_E_HTTP) {
    // Neither is written for 204 (the only success without them) nor for a final status
    // below 200, which stays unknown (null).
    if (httpStatus != 0) {
      report.add("http_status", httpStatus);
    } else {
      report.add("http_status", status == VQX_OK ? JsonValue(204) : JsonValue());
    }
    report.add("body", body);
  }
  if (status == VQX_E_TRANSFER) {
    report.setProblem(status, "no HTTP answer (the generic call reports no further detail)");
  }
  freeRestCallData(body);
  return report;
}

}  // namespace vqxcli
