// vqx settings (plain and versioned) and vqx version: the client settings exports.
#include <cstdlib>

#include "commands.h"

namespace vqxcli {
namespace {

// Fetches the client settings, plain or versioned, and the client version, and turns each answer
// into a report. Both commands check their arguments, call one export, record the outcome and add
// members only on success. The settings record also brings three heap texts, which
// releaseHeapTexts() frees once the report has been filled.
void releaseHeapTexts(ClientSettings& settings) {
  // The record's heap texts are malloc'ed blocks that passed to us.
  std::free(settings.htmlHeader);
  std::free(settings.emailTemplate);
  std::free(settings.featureFlags);
  // With the pointers cleared, a second call would do no harm, as free() ignores null.
  settings.htmlHeader = settings.emailTemplate = settings.featureFlags = nullptr;
}

}  // namespace

Report runSettings(const GlobalOptions& options, const std::string& authorization,
                   const SettingsQuery& query) {
  Report report("settings");
  if (!requireIdentity(options, report, true)) return report;
  RestErrorInfo error{};
  // The zeroed record matters for failures: texts the library did not set are null, so they can be
  // released all the same.
  ClientSettings settings{};
  // The version, email, agentless and override values reach the library only in the versioned
  // form; the plain call ignores them.
  const int status =
      query.versioned
          ? getClientSettingsWithVersion(options.host.c_str(), options.customerId.c_str(),
                                         options.domainId.c_str(), authorization.c_str(),
                                         query.version, query.email, query.agentless,
                                         query.versionOverride, &settings, &error)
          : getClientSettings(options.host.c_str(), options.customerId.c_str(),
                              options.domainId.c_str(), authorization.c_str(), &settings, &error);
  recordOutcome(report, status, error);
  if (status == VQX_OK) {
    report.add("public_key_id", settings.publicKeyId);
    report.add("public_key", settings.publicKey);
    report.add("api_base_url", settings.apiBaseUrl);
    report.add("auth_url", settings.authUrl);
    report.add("file_format", settings.fileFormat);
    report.add("html_header", settings.htmlHeader);
    // Only the versioned report has these members, so the plain one does not show fields it did
    // not ask for.
    if (query.versioned) {
      report.add("customer_id", settings.customerId);
      report.add("domain_id", settings.domainId);
      report.add("docview_base_url", settings.docviewBaseUrl);
      report.add("email_template", settings.emailTemplate);
      report.add("feature_flags", settings.featureFlags);
    }
  }
  // Outside the success branch, so it runs for every status, and after the last read of the texts.
  releaseHeapTexts(settings);
  return report;
}

// Needs no authorization, which is why requireIdentity() gets false here.
Report runVersion(const GlobalOptions& options) {
  Report report("version");
  if (!requireIdentity(options, report, false)) return report;
  RestErrorInfo error{};
  ClientVersion version{};
  const int status = getClientVersion(options.host.c_str(), &version, &error);
  recordOutcome(report, status, error);
  if (status == VQX_OK) {
    report.add("client_version", version.zul_client_version);
    report.add("download_url", version.zul_client_download_url);
    report.add("base_url", version.base_url);
    report.add("api_path", version.api_path);
    report.add("uri_path", version.uri_path);
  }
  return report;
}

}  // namespace vqxcli
