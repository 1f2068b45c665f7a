// Report printing and the exit-code table of vqx.
#include "output.h"

#include <ctime>
#include <iostream>

namespace vqxcli {
namespace {

// A member name as the summary labels it: "user_id" as "user id".
std::string words(std::string name) {
  for (char& c : name) {
    if (c == '_') c = ' ';
  }
  return name;
}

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
        if (!text.empty()) text += ", ";
        text += plain(element);
      }
      return text.empty() ? "(none)" : text;
    }
    case JsonValue::Kind::kObject: {
      std::string text;
      for (const JsonValue::Member& member : value.members()) {
        text += (text.empty() ? "" : "; ") + words(member.name) + ": " + plain(member.value);
      }
      return "{" + text + "}";
    }
  }
  return std::string();
}

const std::pair<int, const char*> kSchemeNames[] = {
    {PROXY_AUTH_BASIC, "basic"}, {PROXY_AUTH_NTLM, "ntlm"}, {PROXY_AUTH_NEGOTIATE, "negotiate"}};

// ApiError.code after a refused proxy authentication: the schemes the proxy offered.
JsonValue offeredSchemes(int bits) {
  JsonValue names = JsonValue::array();
  for (const auto& name : kSchemeNames) {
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
      return "status " + std::to_string(status);
  }
}

std::string isoTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  if (gmtime_r(&t, &utc) == nullptr) return std::to_string(seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void Report::add(const std::string& key, JsonValue value) {
  fields_.set(key, std::move(value));
}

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
  return status_ == VQX_OK ? kExitFailure : exitCodeFor(status_);
}

bool Report::httpAnswer() const {
  return status_ == VQX_E_HTTP;
}

bool Report::proxyRefused() const {
  return status_ == VQX_E_TRANSFER && error_.apiError.status == 407;
}

JsonValue Report::errorJson() const {
  if (!hasError_) return JsonValue();
  // The record's fields beyond status and message are written only for an HTTP answer or a
  // refused proxy authentication; in any other case they hold nothing of the request.
  JsonValue error = JsonValue::object();
  if (httpAnswer()) {
    error.set("http_status", error_.status);
  } else {
    error.set("transfer_code", error_.status);
  }
  error.set("message", error_.message);
  if (httpAnswer()) {
    error.set("request_id", error_.requestId);
    JsonValue& api = error.set("api_error", JsonValue::object());
    api.set("code", error_.apiError.code);
    api.set("status", error_.apiError.status);
    api.set("message", error_.apiError.message);
    api.set("developer_message", error_.apiError.developerMessage);
  }
  if (proxyRefused()) {
    JsonValue& proxy = error.set("proxy_refusal", JsonValue::object());
    proxy.set("http_status", error_.apiError.status);
    proxy.set("offered_schemes", offeredSchemes(error_.apiError.code));
    proxy.set("realm", error_.apiError.message);
  }
  return error;
}

JsonValue Report::toJson() const {
  JsonValue root = JsonValue::object();
  root.set("command", command_.empty() ? JsonValue() : JsonValue(command_));
  root.set("ok", ok());
  root.set("status", status_);
  root.set("status_name", statusName(status_));
  root.set("result", fields_);
  root.set("error", errorJson());
  root.set("problem", problem_.empty() ? JsonValue() : JsonValue(problem_));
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
  if (!hasError_) return;
  const bool http = httpAnswer();
  out << indent << "  " << (http ? "HTTP status: " : "transfer code: ") << error_.status << "\n";
  out << indent << "  message: " << error_.message << "\n";
  if (http) out << indent << "  request id: " << error_.requestId << "\n";
  const ApiError& api = error_.apiError;
  if (proxyRefused()) {
    const std::string offered = plain(offeredSchemes(api.code));
    out << indent << "  the proxy refused authentication; it offers: "
        << (offered == "(none)" ? "(none named)" : offered);
    if (api.message[0] != '\0') out << " (realm " << api.message << ")";
    out << "\n";
    return;
  }
  if (!http) return;
  out << indent << "  service error: code " << api.code << ", status " << api.status
      << ", message \"" << api.message << "\"\n";
  if (api.developerMessage[0] != '\0') {
    out << indent << "  developer message: " << api.developerMessage << "\n";
  }
}

int finish(const Report& report, bool json) {
  if (json) {
    std::cout << jsonDocument(report.toJson()) << std::flush;
  } else if (report.ok()) {
    report.printSummary(std::cout);
  } else {
    std::cerr << "vqx " << report.command() << ":\n";
    report.printSummary(std::cerr, "  ");
  }
  return report.exitCode();
}

}  // namespace vqxcli
