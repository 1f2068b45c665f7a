// The masking trace. libcurl's own verbose output would print credentials in clear, so the
// library writes the trace itself from CURLOPT_DEBUGFUNCTION.
#include "transport/debug_trace.h"

#include <algorithm>
#include <string_view>

#include "platform/ascii_case.h"
#include "platform/standard_error.h"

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
      platform::equalsIgnoringAsciiCase(name.substr(name.size() - kChallengeSuffix.size()),
                                        kChallengeSuffix)) {
    return false;
  }
  for (std::string_view word : kSecretNameWords) {
    if (platform::containsIgnoringAsciiCase(name, word)) return true;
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

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// "Name: value" (or "h2h3 [name: value]") with a secret-looking name becomes "Name: ********";
// false when the line is no such header. HTTP allows blanks and tabs before the colon (a
// server should refuse them, libcurl takes them), and libcurl hands such a line on as it came.
bool maskSecretHeader(std::string_view line, SecretString& out) {
  std::string_view ending;
  std::string_view text = withoutEnding(line, ending);
  std::string_view prefix;
  std::string_view closing;
  if (text.substr(0, kHttp2HeaderPrefix.size()) == kHttp2HeaderPrefix) {
    prefix = kHttp2HeaderPrefix;
    if (!text.empty() && text.back() == ']') closing = "]";
    text = text.substr(prefix.size(), text.size() - prefix.size() - closing.size());
  }
  std::size_t nameEnd = 0;
  while (nameEnd < text.size() && isTokenChar(text[nameEnd])) ++nameEnd;
  std::size_t colon = nameEnd;
  while (colon < text.size() && isBlank(text[colon])) ++colon;
  if (nameEnd == 0 || colon == text.size() || text[colon] != ':') return false;
  if (!isSecretName(text.substr(0, nameEnd))) return false;
  out.append(prefix.data(), prefix.size()).append(text.data(), colon + 1).append(" ");
  out.append(kMask.data(), kMask.size());
  out.append(closing.data(), closing.size()).append(ending.data(), ending.size());
  return true;
}

// Query parameters with a secret-looking name ("?access_token=...", "&Signature=...") in a
// request line, libcurl's text lines or an HTTP/2 ":path" line lose their value, and with it
// whatever follows up to the end of the URL: a token's text could hold what looks like a
// second parameter.
void maskQueries(std::string_view line, SecretString& out) {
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
    out.append(line.data() + copied, valueStart - copied).append(kMask.data(), kMask.size());
    copied = valueEnd;
    at = valueEnd - 1;
  }
  out.append(line.data() + copied, line.size() - copied);
}

void writeOut(std::string_view text) {
  platform::writeStandardError(text.data(), text.size());
}

}  // namespace

void TraceMask::maskLine(std::string_view line, bool* continuing, SecretString& out) const {
  SecretString replaced;
  if (!everywhere_.empty()) {
    const std::string_view secret(everywhere_.data(), everywhere_.size());
    std::size_t copied = 0;
    for (std::size_t at = line.find(secret); at != std::string_view::npos;
         at = line.find(secret, copied)) {
      replaced.append(line.data() + copied, at - copied).append(kMask.data(), kMask.size());
      copied = at + secret.size();
    }
    if (copied != 0) {
      replaced.append(line.data() + copied, line.size() - copied);
      line = std::string_view(replaced.data(), replaced.size());
    }
  }
  if (continuing != nullptr) {
    std::string_view ending;
    const std::string_view text = withoutEnding(line, ending);
    if (!text.empty() && isBlank(text[0])) {
      // A folded line continues the value of the header before it.
      if (*continuing) {
        const std::size_t blanks = std::min(text.find_first_not_of(" \t"), text.size());
        out.append(text.data(), blanks).append(kMask.data(), kMask.size());
        out.append(ending.data(), ending.size());
        return;
      }
    } else {
      *continuing = maskSecretHeader(line, out);
      if (*continuing) return;
    }
  } else if (maskSecretHeader(line, out)) {
    return;
  }
  maskQueries(line, out);
}

SecretString TraceMask::mask(std::string_view piece, TraceStream stream) {
  bool* continuing = stream == TraceStream::kAnswerHead    ? &secretAnswerHeader_
                     : stream == TraceStream::kRequestHead ? &secretRequestHeader_
                                                           : nullptr;
  SecretString out;
  out.reserve(piece.size());
  std::size_t start = 0;
  while (start < piece.size()) {
    std::size_t end = piece.find('\n', start);
    end = end == std::string_view::npos ? piece.size() : end + 1;
    maskLine(piece.substr(start, end - start), continuing, out);
    start = end;
  }
  return out;
}

namespace {

int onTrace(CURL*, curl_infotype type, char* data, size_t size, void* target) {
  std::string_view prefix;
  TraceStream stream = TraceStream::kText;
  switch (type) {
    case CURLINFO_TEXT:
      prefix = "* ";
      break;
    case CURLINFO_HEADER_IN:
      prefix = "< ";
      stream = TraceStream::kAnswerHead;
      break;
    case CURLINFO_HEADER_OUT:
      prefix = "> ";
      stream = TraceStream::kRequestHead;
      break;
    default:
      return 0;  // bodies and TLS records are never written
  }
  try {
    const SecretString masked =
        static_cast<TraceMask*>(target)->mask(std::string_view(data, size), stream);
    const std::string_view text(masked.data(), masked.size());
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      end = end == std::string_view::npos ? text.size() : end + 1;
      writeOut(prefix);
      writeOut(text.substr(start, end - start));
      start = end;
    }
    if (!text.empty() && text.back() != '\n') writeOut("\n");
  } catch (...) {
  }
  return 0;
}

}  // namespace

SecretString maskTraceText(std::string_view text) {
  return TraceMask().mask(text, TraceStream::kAnswerHead);
}

void writeTraceNote(const char* text) noexcept {
  writeOut("* ");
  writeOut(text);
  writeOut("\n");
}

void enableMaskedTrace(CURL* handle, TraceMask& mask) {
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &onTrace);
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &mask);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
}

}  // namespace vqx
