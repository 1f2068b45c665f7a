// Failures the emulator answers with on request, so that a client developer can rehearse them:
// the next N requests to a path are slow, cut off, answered with a 5xx, with a body that is
// not JSON, or with a 401. Rules come from a scenario file at start or from the control
// endpoint while the emulator runs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vqxemu {

constexpr char kAnyPath[] = "*";

struct FaultRule {
  enum class Kind { kSlow, kCut, kServerError, kMalformed, kUnauthorized };
  static constexpr int kAlways = -1;
  std::string path;  // the request path it applies to, without the query; kAnyPath: every one
  Kind kind = Kind::kServerError;
  int count = 1;        // how many of the next requests to that path it applies to, or kAlways
  int delayMs = 20000;  // kSlow: how long to wait before answering
  int status = 503;     // kServerError: 500..599
};

const char* faultName(FaultRule::Kind kind);

// Reads one rule from a JSON object: {"path": "/..." or "*", "fault":
// "slow|cut|5xx|malformed|401", "count": N or "always", "delay_ms": MS, "status": 5xx}. False
// with the reason in *error.
bool parseFaultRule(const std::string& json, FaultRule& rule, std::string* error);
// A scenario file: a JSON array of such objects.
bool parseFaultRules(const std::string& json, std::vector<FaultRule>& rules, std::string* error);

class FaultPlan {
 public:
  void add(const FaultRule& rule);
  void clear();
  // The first rule for `path` that still applies, counted down by one; false when none does.
  bool take(const std::string& path, FaultRule& rule);
  // The rules still in force, as a JSON array.
  std::string describe() const;

 private:
  mutable std::mutex mutex_;
  std::vector<FaultRule> rules_;
};

}  // namespace vqxemu
