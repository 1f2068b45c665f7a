// Report printing and the exit-code table of vqx.
#include "output.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>

#include "system.h"

namespace vqxcli {
namespace {

// A member name as the summary labels it: "user_id" as "user id".
std::string words(std::string name) {
  // The name came in by value, so the underscores are replaced in a copy and the caller's member
  // name stays as it was.
  for (char& c : name) {
    if (c == '_') c = ' ';
  }
  return name;
}

// Renders a value for the summary by calling itself for nested arrays and objects. Null and an
// array without text both read "(none)", so a label is never followed by a blank for them.
std::string plain(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::kNull:
      return "(none)";
    case JsonValue::Kind::kBool:
      return value.asBool() ? "yes" : "no";
    case JsonValue::Kind::kInteger:
      return std::to_string(value.asInteger());
    case JsonValue::Kind::kString:
      return value.asString();
    case JsonValue::Kind::kArray: {
      std::string text;
      for (const JsonValue& element : value.items()) {
        // The separator goes in front of an element once there is text, so nothing trails: [1, 2]
        // becomes "1, 2".
        if (!text.empty()) text += ", ";
        text += plain(element);
      }
      return text.empty() ? "(none)" : text;
    }
    case JsonValue::Kind::kObject: {
      std::string text;
      for (const JsonValue::Member& member : value.members()) {
        // Members are parted by semicolons because an array inside one already uses commas:
        // {"user_id": 7, "tags": ["a", "b"]} reads "{user id: 7; tags: a, b}".
        text += (text.empty() ? "" : "; ") + words(member.name) + ": " + plain(member.value);
      }
      return "{" + text + "}";
    }
  }
  return std::string();
}

// The table order is the order in which the schemes are listed, whatever the bits are.
const std::pair<int, const char*> kSchemeNames[] = {
    {PROXY_AUTH_BASIC, "basic"}, {PROXY_AUTH_NTLM, "ntlm"}, {PROXY_AUTH_NEGOTIATE, "negotiate"}};

// ApiError.code after a refused proxy authentication: the schemes the proxy offered.
JsonValue offeredSchemes(int bits) {
  JsonValue names = JsonValue::array();
  for (const auto& name : kSchemeNames) {
    // Each scheme is a bit of its own, so several can match: basic and negotiate set together give
    // ["basic", "negotiate"], and 0 gives an empty array.
    if ((bits & name.first) != 0) names.append(name.second);
  }
  return names;
}

}  // namespace

int exitCodeFor(int status) {
  switch (status) {
    case VQX_OK:
      return kExitOk;
    case VQX_E_HTTP:
      return kExitHttp;
    case VQX_E_TRANSFER:
      return kExitTransfer;
    case VQX_E_INVALID_ARG:
      return kExitUsage;
    // The remaining library statuses share one exit code; a script that must tell them apart reads
    // the status or its name from the report instead.
    default:
      return kExitFailure;
  }
}

std::string statusName(int status) {
  switch (status) {
    case VQX_OK:
      return "VQX_OK";
    case VQX_E_TRANSFER:
      return "VQX_E_TRANSFER";
    case VQX_E_HTTP:
      return "VQX_E_HTTP";
    case VQX_E_INVALID_ARG:
      return "VQX_E_INVALID_ARG";
    case VQX_E_UNESCAPE:
      return "VQX_E_UNESCAPE";
    case VQX_E_PROXY_MODE:
      return "VQX_E_PROXY_MODE";
    case VQX_E_NULL_TEXT:
      return "VQX_E_NULL_TEXT";
    case VQX_E_BASE64:
      return "VQX_E_BASE64";
    case VQX_E_TOO_LONG:
      return "VQX_E_TOO_LONG";
    case VQX_E_NO_MEMORY:
      return "VQX_E_NO_MEMORY";
    case VQX_E_EMPTY_BLOB:
      return "VQX_E_EMPTY_BLOB";
    default:
      // A status without a case keeps its number, so 99 would read "status 99" if no constant
      // above has that value.
      return "status " + std::to_string(status);
  }
}

std::string isoTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // A time the calendar conversion cannot represent is reported as the plain number of seconds
  // rather than dropped.
  if (!utcTime(t, &utc)) return std::to_string(seconds);
  char text[32];
  // The fields are already UTC, which is why the Z can be written literally: 0 seconds gives
  // "1970-01-01T00:00:00Z".
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void Report::add(const std::string& key, JsonValue value) {
  fields_.set(key, std::move(value));
}

// Attaching a record does not make the report a failure, since ok() looks only at the status and
// the problem text. The status has to be set as well; it also decides whether the record's status
// is read as an HTTP status or as a transfer code.
void Report::setError(const RestErrorInfo& info) {
  hasError_ = true;
  error_ = info;
}

void Report::setProblem(int status, const std::string& text) {
  status_ = status;
  problem_ = text;
}

int Report::exitCode() const {
  if (ok()) return kExitOk;
  // A failure with VQX_OK is one of vqx itself after a successful call. exitCodeFor would turn
  // that status into 0 and hide the failure, so it is caught here.
  return status_ == VQX_OK ? kExitFailure : exitCodeFor(status_);
}

bool Report::httpAnswer() const {
  return status_ == VQX_E_HTTP;
}

bool Report::proxyRefused() const {
  // The status test comes with the 407 because the record's inner fields carry scheme bits and a
  // realm only in this case; for an HTTP answer the same fields hold the service's error.
  return hasError_ && status_ == VQX_E_TRANSFER && error_.apiError.status == 407;
}

void Report::setFile(const std::string& purpose, const std::string& path) {
  // The object is built anew, and both checks run now, so the report keeps the state of the file
  // at the time of this call, not at printing. Until then file_ is null, which the printing code
  // takes as "no file".
  file_ = JsonValue::object();
  file_.set("purpose", purpose);
  file_.set("path", path);
  file_.set("exists", fileExists(path));
  file_.set("readable", fileReadable(path));
}

void Report::setPeer(const std::string& role, const std::string& address) {
  peer_ = JsonValue::object();
  peer_.set("role", role);
  peer_.set("address", address);
}

bool Report::badAnswer() const {
  // VQX_E_BAD_ANSWER shares VQX_E_TRANSFER's value; the library then leaves the record as the
  // caller gave it, without libcurl's code (which a failed transfer always has). vqx's own
  // failures of that status (the generic call's) carry vqx's words instead.
  return status_ == VQX_E_BAD_ANSWER && problem_.empty() && (!hasError_ || error_.status == 0);
}

int Report::httpStatus() const {
  if (hasError_ && httpAnswer()) return error_.status;
  if (badAnswer()) return 200;  // what VQX_E_BAD_ANSWER says arrived
  return httpStatus_;
}

int Report::transferCode() const {
  return hasError_ && status_ == VQX_E_TRANSFER && !badAnswer() ? error_.status : -1;
}

std::string Report::kind() const {
  if (ok()) return std::string();
  switch (status_) {
    case VQX_OK:
      return "tool";  // the call succeeded, what vqx did after it did not
    case VQX_E_INVALID_ARG:
      return "usage";
    case VQX_E_HTTP:
      return "http";
    case VQX_E_TRANSFER:
      return badAnswer() ? "bad_answer" : "transfer";
    default:
      return "library";
  }
}

std::string Report::message() const {
  if (ok()) return std::string();
  if (!problem_.empty()) return problem_;
  if (badAnswer()) {
    return "the service answered HTTP 200, but not with what this call reads: a body that breaks "
           "off or is not JSON, or a member it needs missing or of another type";
  }
  if (hasError_) return error_.message;
  return statusName(status_);
}

namespace {

// The library keeps what follows "realm=" as the proxy sent it; a quoted string loses its
// quotes here, so that a script compares the realm itself.
std::string unquoted(const std::string& text) {
  // The length test keeps a lone quote, which is both front and back, from counting as a pair. For
  // "Corp" with its quotes, 6 characters, the 4 from position 1 remain.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// The value is built by the caller before the flag is looked at, so an argument must be valid to
// evaluate even when the result is null.
JsonValue orNull(bool present, JsonValue value) {
  return present ? std::move(value) : JsonValue();
}

}  // namespace

// Builds the "error" member of toJson(), null on success. Each nested object is filled first and
// then kept or replaced by null through orNull, which keeps the set of members the same for every
// kind of failure.
JsonValue Report::errorJson() const {
  if (ok()) return JsonValue();
  // One shape for every failure: a member that does not apply is null. The record's fields
  // beyond status and message are written only for an HTTP answer or a refused proxy
  // authentication; in any other case they hold nothing of the request.
  const bool record = hasError_;
  // The request id and the service's error are tied to a record of an HTTP answer; a VQX_E_HTTP
  // status without a record leaves both null.
  const bool http = record && httpAnswer();
  JsonValue error = JsonValue::object();
  error.set("kind", kind());
  error.set("message", message());
  error.set("http_status", orNull(httpStatus() != 0, httpStatus()));
  error.set("transfer_code", orNull(transferCode() >= 0, transferCode()));
  error.set("request_id", orNull(http, JsonValue(error_.requestId)));
  // Filled even when there is no record: error_ is value-initialized, so its numbers are then 0,
  // and orNull drops the object.
  JsonValue api = JsonValue::object();
  api.set("code", error_.apiError.code);
  api.set("status", error_.apiError.status);
  api.set("message", error_.apiError.message);
  api.set("developer_message", error_.apiError.developerMessage);
  error.set("api_error", orNull(http, std::move(api)));
  JsonValue proxy = JsonValue::object();
  proxy.set("http_status", error_.apiError.status);
  // In a proxy refusal the code field is a set of scheme bits and the message field is the realm,
  // so they are translated here instead of being shown as a service error.
  proxy.set("offered_schemes", offeredSchemes(error_.apiError.code));
  proxy.set("realm", unquoted(error_.apiError.message));
  error.set("proxy_refusal", orNull(proxyRefused(), std::move(proxy)));
  error.set("certificate_problem",
            orNull(!certificateProblem_.empty(), JsonValue(certificateProblem_)));
  error.set("hint", orNull(!hint_.empty(), JsonValue(hint_)));
  error.set("file", file_);
  error.set("peer", peer_);
  return error;
}

JsonValue Report::toJson() const {
  JsonValue root = JsonValue::object();
  root.set("command", command_.empty() ? JsonValue() : JsonValue(command_));
  root.set("ok", ok());
  // The status can be 0 while "ok" is false, when vqx failed after a successful call; "ok" is the
  // member that tells success.
  root.set("status", status_);
  root.set("status_name", statusName(status_));
  root.set("result", fields_);
  root.set("error", errorJson());
  return root;
}

void Report::printSummary(std::ostream& out, const std::string& indent) const {
  for (const JsonValue::Member& member : fields_.members()) {
    // Continuation lines of a multi-line value (a PEM key, say) stay inside the indent.
    std::string value = plain(member.value);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    for (size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at + 1)) {
      value.insert(at + 1, indent + "  ");
    }
    out << indent << words(member.name) << ": " << value << "\n";
  }
  if (ok()) return;
  out << indent << "failed";
  if (status_ != VQX_OK) out << ": " << statusName(status_) << " (" << status_ << ")";
  out << "\n";
  if (!problem_.empty()) out << indent << "  " << problem_ << "\n";
  if (!hasError_ && httpStatus_ != 0) out << indent << "  HTTP status: " << httpStatus_ << "\n";
  if (badAnswer()) {
    out << indent << "  HTTP status: 200\n" << indent << "  " << message() << "\n";
  } else if (hasError_) {
    const bool http = httpAnswer();
    out << indent << "  " << (http ? "HTTP status: " : "transfer code: ") << error_.status << "\n";
    out << indent << "  message: " << error_.message << "\n";
    if (http) out << indent << "  request id: " << error_.requestId << "\n";
    const ApiError& api = error_.apiError;
    if (proxyRefused()) {
      const std::string offered = plain(offeredSchemes(api.code));
      out << indent << "  the proxy refused authentication; it offers: "
          << (offered == "(none)" ? "(none named)" : offered);
      if (api.message[0] != '\0') out << " (realm " << unquoted(api.message) << ")";
      out << "\n";
    } else if (http) {
      out << indent << "  service error: code " << api.code << ", status " << api.status
          << ", message \"" << api.message << "\"\n";
      if (api.developerMessage[0] != '\0') {
        out << indent << "  developer message: " << api.developerMessage << "\n";
      }
    }
  }
  if (!peer_.isNull()) {
    out << indent << "  talking to the " << peer_.find("role")->asString() << " at "
        << peer_.find("address")->asString() << "\n";
  }
  if (!file_.isNull()) {
    const bool exists = file_.find("exists")->asBool();
    const bool readable = file_.find("readable")->asBool();
    out << indent << "  " << words(file_.find("purpose")->asString()) << ": "
        << file_.find("path")->asString() << " ("
        << (!exists    ? "does not exist"
            : readable ? "exists, readable"
                       : "exists, not readable")
        << ")\n";
  }
  if (!certificateProblem_.empty()) {
    out << indent << "  the certificate check says: " << certificateProblem_ << "\n";
  }
  if (!hint_.empty()) out << indent << "  try: " << hint_ << "\n";
}

const char kWriteOutHelp[] =
    "Print FORMAT on stdout after the output, curl's way: %{http_code} (000 without an "
    "answer), %{time_total} (seconds), %{status} and %{status_name} (the library's status), "
    "%{exitcode}, %{transfer_code} (libcurl's, empty without one), %{errormsg}, %{command}, "
    "%{url}; %% is '%', \\n a line feed";

bool expandWriteOut(const std::string& format, const Report& report, std::string& out,
                    std::string* unknown) {
  out.clear();
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    const char next = i + 1 < format.size() ? format[i + 1] : '\0';
    if (c == '\\' && (next == 'n' || next == 'r' || next == 't' || next == '\\')) {
      out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : '\\';
      ++i;
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    const size_t close = format.find('}', i);
    if (i + 1 >= format.size() || format[i + 1] != '{' || close == std::string::npos) {
      out += c;
      continue;
    }
    const std::string name = format.substr(i + 2, close - i - 2);
    i = close;
    char number[32];
    if (name == "http_code" || name == "response_code") {
      std::snprintf(number, sizeof number, "%03d", report.httpStatus());
      out += number;
    } else if (name == "time_total") {
      std::snprintf(number, sizeof number, "%.6f", report.elapsed());
      out += number;
    } else if (name == "status") {
      out += std::to_string(report.status());
    } else if (name == "status_name") {
      out += statusName(report.status());
    } else if (name == "exitcode") {
      out += std::to_string(report.exitCode());
    } else if (name == "transfer_code") {
      if (report.transferCode() >= 0) out += std::to_string(report.transferCode());
    } else if (name == "errormsg") {
      out += report.message();
    } else if (name == "command") {
      out += report.command();
    } else if (name == "url") {
      const JsonValue* url = report.fields().find("url");
      out += url != nullptr ? url->asString() : report.url();
    } else {
      if (unknown != nullptr) *unknown = name;
      return false;
    }
  }
  return true;
}

bool writeOutFormat(const std::string& option, std::string& format, std::string* problem) {
  if (option.empty() || option[0] != '@') {
    format = option;
    return true;
  }
  const std::string path = option.substr(1);
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (problem != nullptr)
      *problem = "cannot read the format file " + path + ": " + lastSystemError();
    return false;
  }
  format.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

int finish(const Report& report, bool json) {
  if (json) {
    // JSON goes to stdout for failures too, so a script reads one stream and finds the outcome in
    // the document.
    std::cout << jsonDocument(report.toJson()) << std::flush;
  } else if (report.ok()) {
    report.printSummary(std::cout);
  } else {
    // A failed summary goes to stderr under the command's name, which leaves stdout free of error
    // text.
    std::cerr << "vqx " << report.command() << ":\n";
    report.printSummary(std::cerr, "  ");
  }
  return report.exitCode();
}

}  // namespace vqxcli
