// libcurl's verbose trace at debug level 7, with credentials and tokens masked and no body
// ever written.
#pragma once

#include <curl/curl.h>

#include <string_view>

#include "base/secret_string.h"

namespace vqx {

// What the trace of one easy handle masks, and what it remembers between libcurl's calls:
// libcurl hands an answer's head one line per call, so a folded continuation line only shows
// as secret through the header line before it. Every text it builds is a SecretString: the
// lines it copies may hold what it masks.
// Where a piece of trace comes from: libcurl's own text lines, or the head of an answer or of
// a request.
enum class TraceStream { kText, kAnswerHead, kRequestHead };

class TraceMask {
 public:
  // `text` is masked wherever it appears (the refresh token, where the configured refresh
  // path puts it: in the query or in the path). An empty text masks nothing.
  void maskEverywhere(std::string_view text) { everywhere_.assign(text.data(), text.size()); }

  // The text `piece` of the trace becomes: the value of every header whose name suggests a
  // credential (holds "auth", "token", "key", "secret", "password", "signature" or "cookie"
  // in any case, blanks or tabs allowed before its colon; challenges named "...-Authenticate"
  // excepted) and every continuation line of such a header, in heads and in libcurl's HTTP/2
  // lines "h2h3 [name: value]"; every query parameter with such a name, with the rest of its
  // URL (up to a blank, quote or closing bracket); and the text given to maskEverywhere, are
  // replaced by a mask.
  SecretString mask(std::string_view piece, TraceStream stream);

 private:
  void maskLine(std::string_view line, bool* continuing, SecretString& out) const;

  SecretString everywhere_;
  // Per head stream: the last header line seen was a secret one, so that a continuation line
  // after it is secret too.
  bool secretAnswerHeader_ = false;
  bool secretRequestHeader_ = false;
};

// Installs the masking trace on `handle` (CURLOPT_VERBOSE, CURLOPT_DEBUGFUNCTION and its
// data). `mask` must outlive every transfer of the handle and its cleanup.
void enableMaskedTrace(CURL* handle, TraceMask& mask);

// Writes one line of the library's own into the trace, as libcurl's informational lines look
// ("* " + text). For the caller to call at debug level 7 only.
void writeTraceNote(const char* text) noexcept;

// One header block masked by a fresh TraceMask (for tests).
SecretString maskTraceText(std::string_view text);

}  // namespace vqx
