// The vqx commands, one per family of library exports. Each runs one export (after checking
// what vqx can check itself) and returns a Report; main.cpp wires them to subcommands and the
// demo calls the same functions.
#pragma once

#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "options.h"
#include "output.h"

namespace vqxcli {

Report runStatus(const GlobalOptions& options);

// `password` is wiped before the call returns.
Report runSignIn(const GlobalOptions& options, const std::string& user, std::string& password,
                 AuthContext& context);
Report runRefresh(const GlobalOptions& options, AuthContext& context);
Report runImport(const std::string& blob, AuthContext& context);
// User id, version and times of a context; never its tokens or password.
void describeContext(Report& report, const AuthContext& context);

struct SettingsQuery {
  bool versioned = false;
  int version = 0;
  bool email = false;
  bool agentless = false;
  bool versionOverride = false;
};
Report runSettings(const GlobalOptions& options, const std::string& authorization,
                   const SettingsQuery& query);
Report runVersion(const GlobalOptions& options);

struct DocumentOptions {
  std::string docHeader, filename, location;
  std::string deviceUuid, deviceName, clientVersion, os, osVersion, type, make;
  bool managed = false;
  bool editAccess = false;
  std::string clientPublicKey, owner, refId, subject, documentType, date;
  std::vector<std::string> recipients;
};
// Device fields filled from this machine (machine id, host name, uname).
DocumentOptions defaultDocumentOptions();
Report runRegister(const GlobalOptions& options, const std::string& authorization,
                   const DocumentOptions& document);
Report runUnlock(const GlobalOptions& options, const std::string& authorization,
                 const DocumentOptions& document, bool showKey);
Report runCapabilities(const GlobalOptions& options, const std::string& authorization, bool managed,
                       const std::vector<std::string>& documentIds);

struct CallSpec {
  std::string method;
  std::string url;
  std::vector<std::string> headerLines;  // "Name: value"
  std::string body;
  std::string outputFile;  // the answer's body goes here, not into the report, when set
};
Report runCall(const CallSpec& call);
// The URL `vqx call` sends to: a target with a scheme as it is, a path ("/...") under the
// host; anything else is refused with the reason in *problem.
bool resolveCallTarget(const std::string& host, const std::string& target, std::string& url,
                       std::string* problem);

Report runDecodeUrl(const std::string& text);

// Sets the status and, for a failed request, attaches the error record.
// Adds to a failed report what vqx knows without the library: the peer of a transfer
// failure, the CA file of a TLS failure, and what to try next.
void explainFailure(Report& report, const GlobalOptions& options);

// `successStatus` is the HTTP status the call's success means.
void recordOutcome(Report& report, int status, const RestErrorInfo& error, int successStatus = 200);

}  // namespace vqxcli
