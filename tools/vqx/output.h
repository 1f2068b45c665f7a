// What a vqx command reports: a readable summary (default) or one JSON object (--json), and
// the exit code that tells success, an HTTP error, a transfer failure and invalid arguments
// apart. Secrets never go into a report.
#pragma once

#include <json/json.h>

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "VantQixRestClient.h"

namespace vqxcli {

enum ExitCode {
  kExitOk = 0,
  kExitFailure = 1,   // any other library status (a text too long, a bad blob, ...)
  kExitUsage = 2,     // invalid arguments, on the command line or refused by the library
  kExitHttp = 3,      // the service answered with an unexpected HTTP status
  kExitTransfer = 4,  // no HTTP answer (or an answer of the wrong shape)
};

int exitCodeFor(int status);
// "VQX_OK", "VQX_E_HTTP", ...; "status <n>" for a value without a name.
std::string statusName(int status);

class Report {
 public:
  explicit Report(std::string command) : command_(std::move(command)) {}

  // A result field; the summary shows the fields in the order they were added.
  void add(const std::string& key, const Json::Value& value);
  void setStatus(int status) { status_ = status; }
  // Attaches the caller's error record of a failed request.
  void setError(const RestErrorInfo& info);
  // A failure explained in words (invalid arguments found by vqx itself).
  void setProblem(int status, const std::string& text);

  int status() const { return status_; }
  bool ok() const { return status_ == VQX_OK; }
  const std::string& command() const { return command_; }
  const Json::Value& fields() const { return fields_; }
  Json::Value toJson() const;
  // Summary lines, each prefixed with `indent`; failures are described as well.
  void printSummary(std::ostream& out, const std::string& indent = "") const;

 private:
  std::string command_;
  int status_ = VQX_OK;
  std::vector<std::string> order_;
  Json::Value fields_{Json::objectValue};
  bool hasError_ = false;
  Json::Value error_{Json::objectValue};
  std::string problem_;
};

// Prints the report (summary to stdout on success and to stderr on failure, or JSON to
// stdout) and returns the exit code.
int finish(const Report& report, bool json);

std::string jsonText(const Json::Value& value, bool pretty);
std::string isoTime(int64_t secondsSince1970);

}  // namespace vqxcli
