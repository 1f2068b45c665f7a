// What the emulator saw, for a test to verify: every request with its method, URL, headers,
// body, time and what answered it, kept in memory (bounded) for GET /__admin/requests and
// POST /__admin/requests/count, and the masking every copy of a request that leaves the
// emulator goes through (the API and the journal file). Matchers see the requests unmasked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "stubs.h"

namespace vqxemu {

// A header, query parameter or body member whose name holds one of these words (ASCII case
// ignored) may carry a secret. The same words as the library's trace masking: the tools'
// suite checks that the two lists agree.
constexpr std::string_view kSecretNameWords[] = {"auth",     "token",     "key",   "secret",
                                                 "password", "signature", "cookie"};
constexpr char kMask[] = "********";

bool isSecretName(std::string_view name);
// A URL with the value of every query parameter of a secret name masked.
std::string maskedUrl(const std::string& url);
// A body with the secret values masked: string members of a secret name at any depth of a
// JSON document, the values of secret names in a form (name=value&...); any other text is
// kept, since it names nothing.
std::string maskedBody(const std::string& body);

struct LoggedRequest {
  SeenRequest request;
  std::string time;  // UTC, milliseconds
  int status = 0;
  std::string answeredBy;  // "stub <id>", "fault <kind>", "model"
};

class RequestLog {
 public:
  // What is kept: the newest requests up to these bounds, the oldest dropped first.
  static constexpr size_t kMaxRequests = 10000;
  static constexpr size_t kMaxBytes = 64u << 20;

  void add(LoggedRequest entry);
  void clear();
  // {"requests": [newest first, masked], "meta": {"total": kept, "dropped": N}}
  std::string describe() const;
  // How many of the kept requests match.
  size_t count(const RequestPattern& pattern) const;

 private:
  mutable std::mutex mutex_;
  std::deque<LoggedRequest> entries_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
};

// The time of now as the log and the journal write it.
std::string utcStamp();

}  // namespace vqxemu
