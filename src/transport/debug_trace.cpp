// The masking trace. libcurl's own verbose output would print credentials in clear, so the
// library writes the trace itself from CURLOPT_DEBUGFUNCTION.
#include "transport/debug_trace.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace vqx {
namespace {

constexpr const char* kMask = "********";
constexpr const char* kMaskedHeaders[] = {"authorization", "proxy-authorization"};
constexpr const char* kTokenParameter = "refresh_token=";

bool startsWithHeader(const std::string& line, const char* lowerName, std::size_t& valueStart) {
  const std::size_t length = std::strlen(lowerName);
  if (line.size() <= length || line[length] != ':') return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != lowerName[i]) return false;
  }
  valueStart = length + 1;
  return true;
}

std::string maskLine(std::string line) {
  for (const char* name : kMaskedHeaders) {
    std::size_t valueStart = 0;
    if (startsWithHeader(line, name, valueStart)) {
      std::size_t end = line.find_last_not_of("\r\n");
      std::string ending = end == std::string::npos ? std::string() : line.substr(end + 1);
      return line.substr(0, valueStart) + " " + kMask + ending;
    }
  }
  std::size_t at = 0;
  while ((at = line.find(kTokenParameter, at)) != std::string::npos) {
    const std::size_t valueStart = at + std::strlen(kTokenParameter);
    const std::size_t valueEnd = line.find_first_of(" \t\r\n'\"", valueStart);
    const std::size_t length =
        (valueEnd == std::string::npos ? line.size() : valueEnd) - valueStart;
    line.replace(valueStart, length, kMask);
    at = valueStart + std::strlen(kMask);
  }
  return line;
}

int onTrace(CURL*, curl_infotype type, char* data, size_t size, void*) {
  const char* prefix = nullptr;
  switch (type) {
    case CURLINFO_TEXT:
      prefix = "* ";
      break;
    case CURLINFO_HEADER_IN:
      prefix = "< ";
      break;
    case CURLINFO_HEADER_OUT:
      prefix = "> ";
      break;
    default:
      return 0;  // bodies and TLS records are never written
  }
  try {
    const std::string masked = maskTraceText(std::string(data, size));
    std::size_t start = 0;
    while (start < masked.size()) {
      std::size_t end = masked.find('\n', start);
      end = end == std::string::npos ? masked.size() : end + 1;
      std::fprintf(stderr, "%s%.*s", prefix, static_cast<int>(end - start), masked.data() + start);
      start = end;
    }
    if (!masked.empty() && masked.back() != '\n') std::fputc('\n', stderr);
  } catch (...) {
  }
  return 0;
}

}  // namespace

std::string maskTraceText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out += maskLine(text.substr(start, end - start));
    start = end;
  }
  return out;
}

void enableMaskedTrace(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &onTrace);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
}

}  // namespace vqx
