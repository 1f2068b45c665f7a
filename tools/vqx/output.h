// What a vqx command reports: a readable summary (default) or one JSON document (--json), and
// the exit code that tells success, an HTTP error, a transfer failure and invalid arguments
// apart. Secrets never go into a report.
//
// The document has the same members for every command, so that a script reads any of them
// the same way: "command", "ok", "status", "status_name", "result" (the command's fields) and
// "error": null on success, otherwise one object of the same members for every failure (see
// Report::errorJson). Member names are snake_case throughout.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>

#include "VantQixRestClient.h"
#include "json_value.h"

namespace vqxcli {

enum ExitCode {
  kExitOk = 0,
  kExitFailure = 1,   // any other library status (a text too long, a bad blob, ...), or a
                      // failure of vqx after a successful call (the context file not written)
  kExitUsage = 2,     // invalid arguments, on the command line or refused by the library
  kExitHttp = 3,      // the service answered with an unexpected HTTP status
  kExitTransfer = 4,  // no HTTP answer, or a 200 of the wrong shape (kind "bad_answer")
};

int exitCodeFor(int status);
// "VQX_OK", "VQX_E_HTTP", ...; "status <n>" for a value without a name.
std::string statusName(int status);

class Report {
 public:
  explicit Report(std::string command) : command_(std::move(command)) {}

  // A result field, named in snake_case; the summary shows the fields in the order they were
  // added, each labelled with its name in words ("user_id" as "user id").
  void add(const std::string& key, JsonValue value);
  void setStatus(int status) { status_ = status; }
  // Attaches the caller's error record of a failed request.
  void setError(const RestErrorInfo& info);
  // A failure explained in words (invalid arguments found by vqx itself).
  void setProblem(int status, const std::string& text);
  // A failure of vqx itself after the library call; the call's status stays.
  void setProblem(const std::string& text) { problem_ = text; }
  // The HTTP status of the answer, when the call got one without an error record (the
  // generic call) or succeeded (its one success status).
  void setHttpStatus(int status) { httpStatus_ = status; }
  // What to try next, and the facts behind a failure that vqx found out itself.
  void setHint(const std::string& text) { hint_ = text; }
  // A file the failure is about, with whether it exists and is readable now.
  void setFile(const std::string& purpose, const std::string& path);
  // Who the request talked to when it failed: "service" or "proxy", and its address.
  void setPeer(const std::string& role, const std::string& address);
  // OpenSSL's reason for refusing the service's certificate, found by vqx itself.
  void setCertificateProblem(const std::string& text) { certificateProblem_ = text; }
  // The URL the command's request went to, for %{url} when the result names none.
  void setUrl(const std::string& url) { url_ = url; }
  const std::string& url() const { return url_; }
  // Seconds the command's library calls took, for --write-out.
  void setElapsed(double seconds) { elapsed_ = seconds; }

  int status() const { return status_; }
  // The HTTP status of the answer; 0 when none came (or it is not known).
  int httpStatus() const;
  // libcurl's code of a transfer failure; -1 when there is none (or it is not known).
  int transferCode() const;
  // The usage, http, bad_answer, transfer, library or tool failure this is ("" on success).
  std::string kind() const;
  // What went wrong in words ("" on success).
  std::string message() const;
  double elapsed() const { return elapsed_; }
  bool hasHint() const { return !hint_.empty(); }
  bool ok() const { return status_ == VQX_OK && problem_.empty(); }
  int exitCode() const;
  const std::string& command() const { return command_; }
  const std::string& problem() const { return problem_; }
  const JsonValue& fields() const { return fields_; }
  JsonValue toJson() const;
  // Summary lines, each prefixed with `indent`; failures are described as well.
  void printSummary(std::ostream& out, const std::string& indent = "") const;

  // A proxy refused to authenticate (libcurl's failure, with the 407 in the record).
  bool proxyRefused() const;
  // An HTTP 200 whose body the call could not read (VQX_E_BAD_ANSWER).
  bool badAnswer() const;

 private:
  bool httpAnswer() const;
  JsonValue errorJson() const;

  std::string command_;
  int status_ = VQX_OK;
  JsonValue fields_ = JsonValue::object();
  bool hasError_ = false;
  RestErrorInfo error_{};
  std::string problem_;
  int httpStatus_ = 0;
  std::string hint_;
  JsonValue file_;
  JsonValue peer_;
  std::string certificateProblem_;
  double elapsed_ = 0;
  std::string url_;
};

// Prints the report (summary to stdout on success and to stderr on failure, or JSON to
// stdout) and returns the exit code.
int finish(const Report& report, bool json);

// --write-out: `format` with curl's %{name} variables replaced by the report's values
// (http_code, time_total, status, ...; see kWriteOutHelp), "%%" as a percent sign and the
// escapes \n, \r, \t and a doubled backslash as in C. False with the name in *unknown for a
// variable vqx does not know.
bool expandWriteOut(const std::string& format, const Report& report, std::string& out,
                    std::string* unknown);
extern const char kWriteOutHelp[];
// The format -w names: the text itself, or with "@FILE" the file's text (curl's way); false
// with the reason in *problem (when not null) for a file that cannot be read.
bool writeOutFormat(const std::string& option, std::string& format, std::string* problem);

std::string isoTime(int64_t secondsSince1970);

}  // namespace vqxcli
