// vqx status: whether the service answers its status path.
#include "commands.h"

namespace vqxcli {

// Records how a library call ended and checks whether the service answers: success gets the HTTP
// status the caller names, while the error record is attached only for HTTP and transfer failures.
void recordOutcome(Report& report, int status, const RestErrorInfo& error, int successStatus) {
  report.setStatus(status);
  if (status == VQX_OK) report.setHttpStatus(successStatus);
  if (status == VQX_E_HTTP || status == VQX_E_TRANSFER) report.setError(error);
}

Report runStatus(const GlobalOptions& options) {
  Report report("status");
  if (!requireIdentity(options, report, false)) return report;
  RestErrorInfo error{};
  const int status = getQIXCloudRestAPIStatus(options.host.c_str(), &error);
  recordOutcome(report, status, error);
  // Present in failed reports too, as false.
  report.add("answers", status == VQX_OK);
  return report;
}

}  // namespace vqxcli
