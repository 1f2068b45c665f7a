// Stubs of the emulator as a test double, in the JSON form test authors know from WireMock (a
// documented subset): a request pattern (method, one URL matcher, query parameters, headers,
// body patterns), the answer to give (status, headers, body, a delay or a fault) and a
// priority. A stub that could never match is refused when it is added, naming its field.
#pragma once

#include <json/json.h>

#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace vqxemu {

// A request as it arrived, unmasked: what every matcher sees.
struct SeenRequest {
  std::string method;                                        // as sent
  std::string url;                                           // path and query as sent
  std::string path;                                          // without the query
  std::multimap<std::string, std::string> query;             // decoded
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;
};

// One of equalTo, contains, matches (the whole text, ECMAScript) and equalToJson (the same
// JSON value, member order aside).
class ValueMatcher {
 public:
  // From {"equalTo": "..."} and the like; false with the reason in *error.
  bool parse(const Json::Value& definition, std::string* error);
  bool matches(const std::string& text) const;

 private:
  enum class Kind { kEqualTo, kContains, kMatches, kEqualToJson };
  Kind kind_ = Kind::kEqualTo;
  std::string text_;
  std::shared_ptr<const std::regex> pattern_;
  Json::Value json_;
};

// A pattern is ECMAScript, matched against the whole text. libstdc++'s matcher recurses per
// character (".*a" over 4096 bytes overflowed a 1 MiB thread stack, 2048 did not), so a text
// longer than this never matches a pattern rather than exhausting a worker thread's stack.
constexpr size_t kMaxPatternSubject = 1024;
bool wholeMatch(const std::regex& pattern, const std::string& text);

class RequestPattern {
 public:
  // From a stub's "request" object (or the body of a count); `where` prefixes the field names
  // in *error ("request.").
  bool parse(const Json::Value& definition, const std::string& where, std::string* error);
  bool matches(const SeenRequest& request) const;

 private:
  enum class UrlKind { kAny, kUrl, kUrlPath, kUrlPathPattern, kUrlPattern };
  std::string method_;  // empty: any
  UrlKind urlKind_ = UrlKind::kAny;
  std::string url_;
  std::shared_ptr<const std::regex> urlPattern_;
  std::vector<std::pair<std::string, ValueMatcher>> query_;
  std::vector<std::pair<std::string, ValueMatcher>> headers_;  // names in lower case
  std::vector<ValueMatcher> body_;
};

enum class StubFault {
  kNone,
  kConnectionReset,
  kEmptyResponse,
  kRandomDataThenClose,
  kMalformedChunk
};
const char* stubFaultName(StubFault fault);

struct StubResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int delayMs = 0;
  StubFault fault = StubFault::kNone;
};

struct Stub {
  std::string id;
  int priority = 5;  // 1 wins over 5; among equals the stub added last
  RequestPattern request;
  StubResponse response;
  Json::Value source;  // as given, with its id: what GET /__admin/mappings shows
};

// One stub from its JSON text; false with the reason, naming the field, in *error.
bool parseStub(const std::string& json, Stub& stub, std::string* error);

class StubStore {
 public:
  // Adds the stub under a fresh id (or the one it names) and returns that id.
  std::string add(Stub stub);
  bool remove(const std::string& id);
  void clear();
  // The stub that answers `request`: the lowest priority number, then the newest.
  bool find(const SeenRequest& request, Stub& stub) const;
  // {"mappings": [...], "meta": {"total": N}}
  std::string describe() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Stub> stubs_;  // in the order they were added
};

}  // namespace vqxemu
