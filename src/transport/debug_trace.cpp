// The masking trace. libcurl's own verbose output would print credentials in clear, so the
// library writes the trace itself from CURLOPT_DEBUGFUNCTION.
#include "transport/debug_trace.h"

#include <cstdio>
#include <string_view>

#include "platform/ascii_case.h"

namespace vqx {
namespace {

constexpr std::string_view kMask = "********";
// A header or query parameter whose name holds one of these words may carry a credential: the
// caller's "Authorization", a proxy's, cookies both ways, and whatever a generic call's caller
// adds ("X-Api-Key", "X-Signature", "?access_token=", ...). The session-id header holds none of
// them and stays readable: support staff match it against the service's logs. Names are
// compared without regard to ASCII case.
constexpr std::string_view kSecretNameWords[] = {"auth",     "token",     "key",   "secret",
                                                 "password", "signature", "cookie"};
// Challenges ("WWW-Authenticate", "Proxy-Authenticate") carry no credential of the user and
// say which schemes a server offers, which a person reading the trace wants to see.
constexpr std::string_view kChallengeSuffix = "authenticate";
// libcurl 7.88 writes the request headers of an HTTP/2 stream once more as text lines.
constexpr std::string_view kHttp2HeaderPrefix = "h2h3 [";

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isSecretName(std::string_view name) {
  if (name.size() >= kChallengeSuffix.size() &&
      equalsIgnoringAsciiCase(name.substr(name.size() - kChallengeSuffix.size()),
                              kChallengeSuffix)) {
    return false;
  }
  for (std::string_view word : kSecretNameWords) {
    if (containsIgnoringAsciiCase(name, word)) return true;
  }
  return false;
}

// The line without its CR/LF ending, and the ending.
std::string_view withoutEnding(std::string_view line, std::string_view& ending) {
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  ending = line.substr(end);
  return line.substr(0, end);
}

// "Name: value" (or "h2h3 [name: value]") with a secret-looking name becomes "Name: ********";
// false when the line is no such header.
bool maskSecretHeader(std::string_view line, std::string& out) {
  std::string_view ending;
  std::string_view text = withoutEnding(line, ending);
  std::string_view prefix;
  std::string_view closing;
  if (text.substr(0, kHttp2HeaderPrefix.size()) == kHttp2HeaderPrefix) {
    prefix = kHttp2HeaderPrefix;
    if (!text.empty() && text.back() == ']') closing = "]";
    text = text.substr(prefix.size(), text.size() - prefix.size() - closing.size());
  }
  std::size_t colon = 0;
  while (colon < text.size() && isTokenChar(text[colon])) ++colon;
  if (colon == 0 || colon == text.size() || text[colon] != ':') return false;
  if (!isSecretName(text.substr(0, colon))) return false;
  out.append(prefix).append(text.substr(0, colon + 1)).append(" ").append(kMask);
  out.append(closing).append(ending);
  return true;
}

// Query parameters with a secret-looking name ("?access_token=...", "&Signature=...") in a
// request line, libcurl's text lines or an HTTP/2 ":path" line lose their value, and with it
// whatever follows up to the end of the URL: a token's text could hold what looks like a
// second parameter.
void maskLine(std::string_view line, std::string& out) {
  if (maskSecretHeader(line, out)) return;
  // In an HTTP/2 line the value ends before the closing bracket.
  const bool http2Line = line.substr(0, kHttp2HeaderPrefix.size()) == kHttp2HeaderPrefix;
  const std::string_view valueEnds = http2Line ? " \t\r\n'\"]" : " \t\r\n'\"";
  constexpr std::string_view kNameEnds = "=&?#;[] \t\r\n'\"";
  std::size_t copied = 0;  // bytes of `line` before it are in `out`
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (line[at] != '?' && line[at] != '&') continue;
    std::size_t nameEnd = line.find_first_of(kNameEnds, at + 1);
    if (nameEnd == std::string_view::npos || line[nameEnd] != '=') continue;
    if (!isSecretName(line.substr(at + 1, nameEnd - at - 1))) continue;
    const std::size_t valueStart = nameEnd + 1;
    std::size_t valueEnd = line.find_first_of(valueEnds, valueStart);
    if (valueEnd == std::string_view::npos) valueEnd = line.size();
    out.append(line.substr(copied, valueStart - copied)).append(kMask);
    copied = valueEnd;
    at = valueEnd - 1;
  }
  out.append(line.substr(copied));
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
    const std::string masked = maskTraceText(std::string_view(data, size));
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

std::string maskTraceText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    maskLine(text.substr(start, end - start), out);
    start = end;
  }
  return out;
}

void writeTraceNote(const char* text) noexcept {
  std::fprintf(stderr, "* %s\n", text);
}

void enableMaskedTrace(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &onTrace);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
}

}  // namespace vqx
