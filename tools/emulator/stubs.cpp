// Stubs of the emulator: reading them from their JSON form, matching requests, the store.
#include "stubs.h"

#include <algorithm>

#include "ascii_text.h"
#include "json_text.h"
#include "tokens.h"

namespace vqxemu {
namespace {

constexpr int kMaxDelayMs = 60000;

struct FaultName {
  StubFault fault;
  const char* name;
};
const FaultName kFaultNames[] = {{StubFault::kConnectionReset, "CONNECTION_RESET_BY_PEER"},
                                 {StubFault::kEmptyResponse, "EMPTY_RESPONSE"},
                                 {StubFault::kRandomDataThenClose, "RANDOM_DATA_THEN_CLOSE"},
                                 {StubFault::kMalformedChunk, "MALFORMED_RESPONSE_CHUNK"}};

std::string memberName(const Json::String& name) {
  return std::string(name.data(), name.size());
}

// Every member of `object` is one of `known`; else the first other one is named.
bool onlyMembers(const Json::Value& object, const std::vector<const char*>& known,
                 const std::string& where, std::string* error) {
  for (const Json::String& raw : object.getMemberNames()) {
    const std::string name = memberName(raw);
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return name == k; })) {
      std::string list;
      for (const char* k : known) list += (list.empty() ? "" : ", ") + std::string(k);
      *error = where + name + ": not a field the emulator knows (" + list + ")";
      return false;
    }
  }
  return true;
}

bool compile(const std::string& text, std::shared_ptr<const std::regex>& out,
             const std::string& field, std::string* error) {
  try {
    out = std::make_shared<const std::regex>(text, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    *error = field + ": not an ECMAScript regular expression (" + e.what() + ")";
    return false;
  }
  return true;
}

// {"name": {matcher}, ...} for queryParameters and headers.
bool namedMatchers(const Json::Value& definition, const std::string& field, bool lowerNames,
                   std::vector<std::pair<std::string, ValueMatcher>>& out, std::string* error) {
  if (!definition.isObject()) {
    *error = field + ": must be an object of name: {matcher}";
    return false;
  }
  for (const Json::String& raw : definition.getMemberNames()) {
    const std::string name = memberName(raw);
    ValueMatcher matcher;
    std::string problem;
    if (!matcher.parse(definition[raw], &problem)) {
      *error = field + "." + name + ": " + problem;
      return false;
    }
    out.emplace_back(lowerNames ? vqxcli::asciiLowered(name) : name, std::move(matcher));
  }
  return true;
}

}  // namespace

bool wholeMatch(const std::regex& pattern, const std::string& text) {
  if (text.size() > kMaxPatternSubject) return false;
  try {
    return std::regex_match(text, pattern);
  } catch (const std::regex_error&) {
    return false;  // the matcher's own limits (complexity, stack)
  }
}

bool ValueMatcher::parse(const Json::Value& definition, std::string* error) {
  if (!definition.isObject() || definition.size() != 1) {
    *error = "a matcher is an object with one of equalTo, contains, matches, equalToJson";
    return false;
  }
  const Json::String key = definition.getMemberNames()[0];
  const std::string name = memberName(key);
  const Json::Value& value = definition[key];
  if (name == "equalToJson") {
    kind_ = Kind::kEqualToJson;
    if (value.isString()) {  // WireMock takes the JSON as a value or as a text
      std::string problem;
      if (!parseJsonText(jsonText(value), json_, &problem)) {
        *error = "equalToJson: " + problem;
        return false;
      }
    } else {
      json_ = value;
    }
    return true;
  }
  if (!value.isString()) {
    *error = name + ": must be a string";
    return false;
  }
  text_ = jsonText(value);
  if (name == "equalTo") {
    kind_ = Kind::kEqualTo;
  } else if (name == "contains") {
    kind_ = Kind::kContains;
  } else if (name == "matches") {
    kind_ = Kind::kMatches;
    return compile(text_, pattern_, "matches", error);
  } else {
    *error = name + ": not a matcher the emulator knows (equalTo, contains, matches, equalToJson)";
    return false;
  }
  return true;
}

bool ValueMatcher::matches(const std::string& text) const {
  switch (kind_) {
    case Kind::kEqualTo:
      return text == text_;
    case Kind::kContains:
      return text.find(text_) != std::string::npos;
    case Kind::kMatches:
      return wholeMatch(*pattern_, text);
    case Kind::kEqualToJson: {
      Json::Value given;
      std::string problem;
      return parseJsonText(text, given, &problem) && given == json_;
    }
  }
  return false;
}

bool RequestPattern::parse(const Json::Value& definition, const std::string& where,
                           std::string* error) {
  if (!definition.isObject()) {
    *error = (where.empty() ? std::string("the pattern") : where.substr(0, where.size() - 1)) +
             ": must be an object";
    return false;
  }
  if (!onlyMembers(definition,
                   {"method", "url", "urlPath", "urlPathPattern", "urlPattern", "queryParameters",
                    "headers", "bodyPatterns"},
                   where, error)) {
    return false;
  }
  if (definition.isMember("method")) {
    if (!definition["method"].isString() || jsonText(definition["method"]).empty()) {
      *error = where + "method: must be a method name or ANY";
      return false;
    }
    method_ = jsonText(definition["method"]);
    if (method_ == "ANY") method_.clear();
  }
  const std::pair<const char*, UrlKind> kinds[] = {{"url", UrlKind::kUrl},
                                                   {"urlPath", UrlKind::kUrlPath},
                                                   {"urlPathPattern", UrlKind::kUrlPathPattern},
                                                   {"urlPattern", UrlKind::kUrlPattern}};
  for (const auto& kind : kinds) {
    if (!definition.isMember(kind.first)) continue;
    const std::string field = where + kind.first;
    if (urlKind_ != UrlKind::kAny) {
      *error = field + ": a pattern takes one of url, urlPath, urlPathPattern, urlPattern";
      return false;
    }
    if (!definition[kind.first].isString()) {
      *error = field + ": must be a string";
      return false;
    }
    urlKind_ = kind.second;
    url_ = jsonText(definition[kind.first]);
    if (urlKind_ == UrlKind::kUrl || urlKind_ == UrlKind::kUrlPath) {
      // A request's path always starts with "/": anything else could never match.
      if (url_.rfind('/', 0) != 0) {
        *error = field + ": must start with \"/\"";
        return false;
      }
      if (urlKind_ == UrlKind::kUrlPath && url_.find('?') != std::string::npos) {
        *error = field + ": a path has no query (use url, or queryParameters)";
        return false;
      }
    } else if (!compile(url_, urlPattern_, field, error)) {
      return false;
    }
  }
  if (definition.isMember("queryParameters") &&
      !namedMatchers(definition["queryParameters"], where + "queryParameters", false, query_,
                     error)) {
    return false;
  }
  if (definition.isMember("headers") &&
      !namedMatchers(definition["headers"], where + "headers", true, headers_, error)) {
    return false;
  }
  if (definition.isMember("bodyPatterns")) {
    const Json::Value& list = definition["bodyPatterns"];
    if (!list.isArray()) {
      *error = where + "bodyPatterns: must be an array of matchers";
      return false;
    }
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
      ValueMatcher matcher;
      std::string problem;
      if (!matcher.parse(list[i], &problem)) {
        *error = where + "bodyPatterns[" + std::to_string(i) + "]: " + problem;
        return false;
      }
      body_.push_back(std::move(matcher));
    }
  }
  return true;
}

bool RequestPattern::matches(const SeenRequest& request) const {
  if (!method_.empty() && method_ != request.method) return false;
  switch (urlKind_) {
    case UrlKind::kAny:
      break;
    case UrlKind::kUrl:
      if (request.url != url_) return false;
      break;
    case UrlKind::kUrlPath:
      if (request.path != url_) return false;
      break;
    case UrlKind::kUrlPathPattern:
      if (!wholeMatch(*urlPattern_, request.path)) return false;
      break;
    case UrlKind::kUrlPattern:
      if (!wholeMatch(*urlPattern_, request.url)) return false;
      break;
  }
  for (const auto& wanted : query_) {
    const auto range = request.query.equal_range(wanted.first);
    if (std::none_of(range.first, range.second,
                     [&](const auto& given) { return wanted.second.matches(given.second); })) {
      return false;
    }
  }
  for (const auto& wanted : headers_) {
    if (std::none_of(request.headers.begin(), request.headers.end(), [&](const auto& given) {
          return vqxcli::asciiLowered(given.first) == wanted.first &&
                 wanted.second.matches(given.second);
        })) {
      return false;
    }
  }
  return std::all_of(body_.begin(), body_.end(),
                     [&](const ValueMatcher& m) { return m.matches(request.body); });
}

const char* stubFaultName(StubFault fault) {
  for (const FaultName& entry : kFaultNames) {
    if (entry.fault == fault) return entry.name;
  }
  return "";
}

namespace {

bool responseFrom(const Json::Value& definition, StubResponse& out, std::string* error) {
  if (!definition.isObject()) {
    *error = "response: must be an object";
    return false;
  }
  if (!onlyMembers(definition,
                   {"status", "headers", "body", "jsonBody", "fixedDelayMilliseconds", "fault"},
                   "response.", error)) {
    return false;
  }
  if (definition.isMember("status")) {
    if (!definition["status"].isInt() || definition["status"].asInt() < 100 ||
        definition["status"].asInt() > 599) {
      *error = "response.status: must be an integer from 100 to 599";
      return false;
    }
    out.status = definition["status"].asInt();
  }
  if (definition.isMember("headers")) {
    const Json::Value& headers = definition["headers"];
    if (!headers.isObject()) {
      *error = "response.headers: must be an object of name: value";
      return false;
    }
    for (const Json::String& raw : headers.getMemberNames()) {
      const std::string name = memberName(raw);
      if (!headers[raw].isString()) {
        *error = "response.headers." + name + ": must be a string";
        return false;
      }
      const std::string value = jsonText(headers[raw]);
      // A line break would let a stub write header lines of its own making.
      if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        *error = "response.headers." + name + ": no colon in a name, no line break anywhere";
        return false;
      }
      out.headers.emplace_back(name, value);
    }
  }
  if (definition.isMember("body") && definition.isMember("jsonBody")) {
    *error = "response.jsonBody: a response takes body or jsonBody, not both";
    return false;
  }
  if (definition.isMember("body")) {
    if (!definition["body"].isString()) {
      *error = "response.body: must be a string (jsonBody takes JSON)";
      return false;
    }
    out.body = jsonText(definition["body"]);
  } else if (definition.isMember("jsonBody")) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const Json::String text = Json::writeString(writer, definition["jsonBody"]);
    out.body.assign(text.data(), text.size());
    if (std::none_of(out.headers.begin(), out.headers.end(), [](const auto& h) {
          return vqxcli::asciiLowered(h.first) == "content-type";
        })) {
      out.headers.emplace_back("Content-Type", "application/json");
    }
  }
  if (definition.isMember("fixedDelayMilliseconds")) {
    const Json::Value& delay = definition["fixedDelayMilliseconds"];
    if (!delay.isInt() || delay.asInt() < 0 || delay.asInt() > kMaxDelayMs) {
      *error = "response.fixedDelayMilliseconds: must be an integer from 0 to " +
               std::to_string(kMaxDelayMs);
      return false;
    }
    out.delayMs = delay.asInt();
  }
  if (definition.isMember("fault")) {
    const std::string name =
        definition["fault"].isString() ? jsonText(definition["fault"]) : std::string();
    for (const FaultName& entry : kFaultNames) {
      if (name == entry.name) out.fault = entry.fault;
    }
    if (out.fault == StubFault::kNone) {
      *error =
          "response.fault: must be one of CONNECTION_RESET_BY_PEER, EMPTY_RESPONSE, "
          "RANDOM_DATA_THEN_CLOSE, MALFORMED_RESPONSE_CHUNK";
      return false;
    }
  }
  return true;
}

}  // namespace

bool parseStub(const std::string& json, Stub& stub, std::string* error) {
  Json::Value root;
  if (!parseJsonText(json, root, error)) return false;
  if (!root.isObject()) {
    *error = "a stub is a JSON object with request and response";
    return false;
  }
  if (!onlyMembers(root, {"id", "uuid", "request", "response", "priority"}, "", error)) {
    return false;
  }
  stub = Stub();
  for (const char* name : {"id", "uuid"}) {
    if (!root.isMember(name)) continue;
    if (!root[name].isString() || jsonText(root[name]).empty()) {
      *error = std::string(name) + ": must be a non-empty string";
      return false;
    }
    stub.id = jsonText(root[name]);
  }
  if (root.isMember("priority")) {
    if (!root["priority"].isInt() || root["priority"].asInt() < 1) {
      *error = "priority: must be an integer of 1 or more (1 comes first)";
      return false;
    }
    stub.priority = root["priority"].asInt();
  }
  if (!stub.request.parse(
          root.isMember("request") ? root["request"] : Json::Value(Json::objectValue), "request.",
          error) ||
      !responseFrom(root.isMember("response") ? root["response"] : Json::Value(Json::objectValue),
                    stub.response, error)) {
    return false;
  }
  stub.source = root;
  stub.source.removeMember("uuid");
  return true;
}

std::string StubStore::add(Stub stub) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stub.id.empty()) {
    // The form of a UUID, as WireMock's ids are; random, so that ids of two runs differ.
    const std::string hex = randomHex(16);
    stub.id = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
              hex.substr(16, 4) + "-" + hex.substr(20);
  }
  stub.source["id"] = jsonValueOf(stub.id);
  // The same id again replaces the stub, as a file loaded twice should.
  stubs_.erase(
      std::remove_if(stubs_.begin(), stubs_.end(), [&](const Stub& s) { return s.id == stub.id; }),
      stubs_.end());
  stubs_.push_back(stub);
  return stub.id;
}

bool StubStore::remove(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto before = stubs_.size();
  stubs_.erase(
      std::remove_if(stubs_.begin(), stubs_.end(), [&](const Stub& s) { return s.id == id; }),
      stubs_.end());
  return stubs_.size() != before;
}

void StubStore::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  stubs_.clear();
}

bool StubStore::find(const SeenRequest& request, Stub& stub) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Stub* best = nullptr;
  for (auto it = stubs_.rbegin(); it != stubs_.rend(); ++it) {
    if ((best == nullptr || it->priority < best->priority) && it->request.matches(request)) {
      best = &*it;
    }
  }
  if (best == nullptr) return false;
  stub = *best;
  return true;
}

std::string StubStore::describe() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value root(Json::objectValue);
  Json::Value& list = root["mappings"] = Json::Value(Json::arrayValue);
  for (auto it = stubs_.rbegin(); it != stubs_.rend(); ++it) list.append(it->source);
  root["meta"]["total"] = static_cast<Json::UInt64>(stubs_.size());
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  const Json::String text = Json::writeString(writer, root);
  return std::string(text.data(), text.size()) + "\n";
}

}  // namespace vqxemu
