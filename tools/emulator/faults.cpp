// Fault rules of the emulator.
#include "faults.h"

#include "json_text.h"
#include "json_value.h"

namespace vqxemu {
namespace {

// Turns JSON text into fault rules and hands them out to requests one at a time. Both parsers send
// the text through parseJsonText() and each object through ruleFrom(), which checks its members
// and ranges. Rules given to FaultPlan::add() wait in a list; take() uses them up in the order
// they were added, and describe() writes what is left with the member names the parser reads. Each
// FaultPlan method holds mutex_ for its whole run.
constexpr int kMaxCount = 1000000;
constexpr int kMaxDelayMs = 60000;

struct KindName {
  FaultRule::Kind kind;
  const char* name;
};
// Used in both directions, by ruleFrom() to read a name and by faultName() to write it, so a new
// kind is accepted only once it has an entry here.
const KindName kKindNames[] = {{FaultRule::Kind::kSlow, "slow"},
                               {FaultRule::Kind::kCut, "cut"},
                               {FaultRule::Kind::kServerError, "5xx"},
                               {FaultRule::Kind::kMalformed, "malformed"},
                               {FaultRule::Kind::kUnauthorized, "401"}};

bool ruleFrom(const Json::Value& object, FaultRule& rule, std::string* error) {
  if (!object.isObject()) {
    *error = "a fault rule is a JSON object";
    return false;
  }
  for (const Json::String& name : object.getMemberNames()) {
    const std::string member(name.data(), name.size());
    if (member != "path" && member != "fault" && member != "count" && member != "delay_ms" &&
        member != "status") {
      *error = "unknown member \"" + member + "\" (path, fault, count, delay_ms, status)";
      return false;
    }
  }
  // The path is compared whole and without the query: a pattern or a query could never match.
  const std::string path = object["path"].isString() ? jsonText(object["path"]) : std::string();
  if (path != kAnyPath &&
      (path.rfind('/', 0) != 0 || path.find_first_of("?*#") != std::string::npos)) {
    *error =
        "\"path\" must be a request path starting with '/', without a query or '*' "
        "(\"*\" alone: any path)";
    return false;
  }
  rule = FaultRule();
  rule.path = path;
  const std::string fault = object["fault"].isString() ? jsonText(object["fault"]) : std::string();
  bool known = false;
  for (const KindName& entry : kKindNames) {
    if (fault == entry.name) {
      rule.kind = entry.kind;
      known = true;
    }
  }
  if (!known) {
    *error = "\"fault\" must be one of slow, cut, 5xx, malformed, 401";
    return false;
  }
  auto integer = [&](const char* name, int low, int high, int& out) {
    if (!object.isMember(name)) return true;
    if (!object[name].isInt() || object[name].asInt() < low || object[name].asInt() > high) {
      *error = std::string("\"") + name + "\" must be an integer from " + std::to_string(low) +
               " to " + std::to_string(high);
      return false;
    }
    out = object[name].asInt();
    return true;
  };
  if (object["count"].isString() && jsonText(object["count"]) == "always") {
    rule.count = FaultRule::kAlways;
  } else if (object["count"].isString()) {
    *error =
        "\"count\" must be an integer from 1 to " + std::to_string(kMaxCount) + " or \"always\"";
    return false;
  } else if (!integer("count", 1, kMaxCount, rule.count)) {
    return false;
  }
  return integer("delay_ms", 0, kMaxDelayMs, rule.delayMs) &&
         integer("status", 500, 599, rule.status);
}

}  // namespace

const char* faultName(FaultRule::Kind kind) {
  for (const KindName& entry : kKindNames) {
    if (entry.kind == kind) return entry.name;
  }
  return "?";
}

bool parseFaultRule(const std::string& json, FaultRule& rule, std::string* error) {
  Json::Value root;
  return parseJsonText(json, root, error) && ruleFrom(root, rule, error);
}

bool parseFaultRules(const std::string& json, std::vector<FaultRule>& rules, std::string* error) {
  Json::Value root;
  if (!parseJsonText(json, root, error)) return false;
  if (!root.isArray()) {
    *error = "a scenario is a JSON array of fault rules";
    return false;
  }
  rules.clear();
  for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
    FaultRule rule;
    if (!ruleFrom(root[i], rule, error)) {
      *error = "rule " + std::to_string(i) + ": " + *error;
      return false;
    }
    rules.push_back(rule);
  }
  return true;
}

void FaultPlan::add(const FaultRule& rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(rule);
}

void FaultPlan::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
}

bool FaultPlan::take(const std::string& path, FaultRule& rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->path != path && it->path != kAnyPath) continue;
    rule = *it;
    if (it->count != FaultRule::kAlways && --it->count == 0) rules_.erase(it);
    return true;
  }
  return false;
}

std::string FaultPlan::describe() const {
  std::lock_guard<std::mutex> lock(mutex_);
  vqxcli::JsonValue list = vqxcli::JsonValue::array();
  for (const FaultRule& rule : rules_) {
    vqxcli::JsonValue entry = vqxcli::JsonValue::object();
    entry.set("path", rule.path);
    entry.set("fault", faultName(rule.kind));
    if (rule.count == FaultRule::kAlways) {
      entry.set("count", "always");
    } else {
      entry.set("count", rule.count);
    }
    if (rule.kind == FaultRule::Kind::kSlow) entry.set("delay_ms", rule.delayMs);
    if (rule.kind == FaultRule::Kind::kServerError) entry.set("status", rule.status);
    list.append(std::move(entry));
  }
  return vqxcli::jsonDocument(list);
}

}  // namespace vqxemu
