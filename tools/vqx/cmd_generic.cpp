// vqx call: the generic REST call.
#include <fstream>

#include "ascii_text.h"
#include "commands.h"
#include "system.h"

namespace vqxcli {
namespace {

bool startsWithIgnoringCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (i >= text.size() || asciiLower(text[i]) != prefix[i]) {
      return false;
    }
  }
  return true;
}

// "scheme://...": letters first, then letters, digits, '+', '-' or '.', as URLs spell it.
bool hasScheme(const std::string& target) {
  const size_t colon = target.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  if (!isAsciiLetter(target[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = target[i];
    if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

bool resolveCallTarget(const std::string& host, const std::string& target, std::string& url,
                       std::string* problem) {
  if (hasScheme(target)) {
    url = target;
    return true;
  }
  if (target.empty() || target[0] != '/') {
    *problem = "\"" + target +
               "\" is neither a path (starting with '/', sent to --host) nor a URL with a "
               "scheme (https://host:port/path)";
    return false;
  }
  if (host.empty()) {
    *problem = "the path " + target + " needs --host (or VQX_HOST), or give a whole URL";
    return false;
  }
  // The host as the library's other calls read it: a whole URL stays, else https in front.
  std::string base = host;
  if (!startsWithIgnoringCase(base, "http://") && !startsWithIgnoringCase(base, "https://")) {
    base = "https://" + base;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  url = base + target;
  return true;
}

Report runCall(const CallSpec& call) {
  Report report("call");
  report.add("method", call.method);
  report.add("url", call.url);
  const std::string method = asciiUppered(call.method);
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
    report.setProblem(VQX_E_INVALID_ARG,
                      "unknown method " + call.method + ": GET, POST, PUT or DELETE");
    return report;
  }
  std::vector<const char*> lines;
  for (const std::string& line : call.headerLines) lines.push_back(line.c_str());
  lines.push_back(nullptr);
  int32_t httpStatus = 0;
  char* body = nullptr;
  const int status = genericRestCall(call.method.c_str(), call.url.c_str(), lines.data(),
                                     call.body.c_str(), &httpStatus, &body);
  report.setStatus(status);
  // The call writes the status and body for 200 and for any status of 200 or more but 204.
  if (status == VQX_OK || status == VQX_E_HTTP) {
    // Neither is written for 204 (the only success without them) nor for a final status
    // below 200, which stays unknown (null).
    if (httpStatus != 0) {
      report.add("http_status", httpStatus);
      report.setHttpStatus(httpStatus);
    } else if (status == VQX_OK) {
      report.add("http_status", 204);
      report.setHttpStatus(204);
    } else {
      report.add("http_status", JsonValue());
    }
    if (call.outputFile.empty()) {
      report.add("body", body);
    } else {
      // The body up to its first NUL, as the library hands it over, written as it came.
      const std::string bytes = body != nullptr ? body : "";
      std::ofstream file(call.outputFile, std::ios::binary | std::ios::trunc);
      file << bytes;
      if (!file.flush()) {
        report.setProblem("cannot write " + call.outputFile + ": " + lastSystemError());
        report.setFile("output_file", absolutePath(call.outputFile));
      } else {
        report.add("output_file", call.outputFile);
        report.add("body_bytes", static_cast<int64_t>(bytes.size()));
      }
    }
  }
  if (status == VQX_E_HTTP) {
    report.setProblem(status, httpStatus != 0
                                  ? "the service answered HTTP " + std::to_string(httpStatus)
                                  : "the service answered with a status below 200");
  } else if (status == VQX_E_TRANSFER) {
    report.setProblem(status, "no HTTP answer (the generic call reports no libcurl code)");
  } else if (status == VQX_E_INVALID_ARG) {
    report.setProblem(status,
                      "the library refused the call: a header line holds CR or LF or has no name");
  }
  freeRestCallData(body);
  return report;
}

}  // namespace vqxcli
