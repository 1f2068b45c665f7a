// Report printing and the exit-code table of vqx.
#include "output.h"

#include <ctime>
#include <iostream>
#include <sstream>

namespace vqxcli {
namespace {

std::string plain(const Json::Value& value) {
  if (value.isString()) return value.asString();
  if (value.isBool()) return value.asBool() ? "yes" : "no";
  if (value.isArray()) {
    std::string text;
    for (const Json::Value& element : value) {
      if (!text.empty()) text += ", ";
      text += plain(element);
    }
    return text.empty() ? "(none)" : text;
  }
  if (value.isNull()) return "(none)";
  if (value.isObject()) {
    std::string text;
    for (const std::string& name : value.getMemberNames()) {
      text += (text.empty() ? "" : "; ") + name + ": " + plain(value[name]);
    }
    return "{" + text + "}";
  }
  return value.asString();
}

// ApiError.code after a refused proxy authentication: the schemes the proxy offered.
std::string offeredSchemes(int bits) {
  std::string text;
  const std::pair<int, const char*> names[] = {
      {PROXY_AUTH_BASIC, "basic"}, {PROXY_AUTH_NTLM, "ntlm"}, {PROXY_AUTH_NEGOTIATE, "negotiate"}};
  for (const auto& name : names) {
    if ((bits & name.first) != 0) text += std::string(text.empty() ? "" : ", ") + name.second;
  }
  return text.empty() ? "(none named)" : text;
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

std::string jsonText(const Json::Value& value, bool pretty) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = pretty ? "  " : "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

std::string isoTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  if (gmtime_r(&t, &utc) == nullptr) return std::to_string(seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void Report::add(const std::string& key, const Json::Value& value) {
  if (!fields_.isMember(key)) order_.push_back(key);
  fields_[key] = value;
}

void Report::setError(const RestErrorInfo& info) {
  hasError_ = true;
  error_ = Json::Value(Json::objectValue);
  error_["status"] = info.status;
  error_["message"] = info.message;
  // The record's other fields are written only for an HTTP answer or a refused proxy
  // authentication; in any other case they hold nothing of the request.
  const bool httpAnswer = status_ == VQX_E_HTTP;
  const bool proxyRefused = status_ == VQX_E_TRANSFER && info.apiError.status == 407;
  if (httpAnswer) error_["requestId"] = info.requestId;
  if (httpAnswer || proxyRefused) {
    Json::Value api(Json::objectValue);
    api["code"] = info.apiError.code;
    api["status"] = info.apiError.status;
    api["message"] = info.apiError.message;
    api["developerMessage"] = info.apiError.developerMessage;
    error_["apiError"] = api;
  }
}

void Report::setProblem(int status, const std::string& text) {
  status_ = status;
  problem_ = text;
}

Json::Value Report::toJson() const {
  Json::Value root(Json::objectValue);
  root["command"] = command_;
  root["ok"] = ok();
  root["status"] = status_;
  root["statusName"] = statusName(status_);
  root["result"] = fields_;
  if (hasError_) root["error"] = error_;
  if (!problem_.empty()) root["problem"] = problem_;
  return root;
}

void Report::printSummary(std::ostream& out, const std::string& indent) const {
  for (const std::string& key : order_) {
    // Continuation lines of a multi-line value (a PEM key, say) stay inside the indent.
    std::string value = plain(fields_[key]);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    for (size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at + 1)) {
      value.insert(at + 1, indent + "  ");
    }
    out << indent << key << ": " << value << "\n";
  }
  if (ok()) return;
  out << indent << "failed: " << statusName(status_) << " (" << status_ << ")\n";
  if (!problem_.empty()) out << indent << "  " << problem_ << "\n";
  if (!hasError_) return;
  const bool http = status_ == VQX_E_HTTP;
  out << indent << "  " << (http ? "HTTP status: " : "transfer code: ") << error_["status"].asInt()
      << "\n";
  out << indent << "  message: " << error_["message"].asString() << "\n";
  if (error_.isMember("requestId")) {
    out << indent << "  request id: " << error_["requestId"].asString() << "\n";
  }
  if (!error_.isMember("apiError")) return;
  const Json::Value& api = error_["apiError"];
  if (!http) {
    out << indent
        << "  the proxy refused authentication; it offers: " << offeredSchemes(api["code"].asInt());
    if (!api["message"].asString().empty()) out << " (realm " << api["message"].asString() << ")";
    out << "\n";
    return;
  }
  out << indent << "  service error: code " << api["code"].asInt() << ", status "
      << api["status"].asInt() << ", message \"" << api["message"].asString() << "\"\n";
  if (!api["developerMessage"].asString().empty()) {
    out << indent << "  developer message: " << api["developerMessage"].asString() << "\n";
  }
}

int finish(const Report& report, bool json) {
  if (json) {
    std::cout << jsonText(report.toJson(), true) << std::endl;
  } else if (report.ok()) {
    report.printSummary(std::cout);
  } else {
    std::cerr << "vqx " << report.command() << ":\n";
    report.printSummary(std::cerr, "  ");
  }
  return exitCodeFor(report.status());
}

}  // namespace vqxcli
