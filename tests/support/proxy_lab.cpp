// What the proxy lab reports on both platforms: ports, settings records and the events the
// proxies logged in the run folder. Starting the proxies is platform code
// (proxy_lab_posix.cpp; proxy_lab_win.cpp finds them through the peers file).
#include "proxy_lab.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "json_strings.h"
#include "test_helpers.h"

namespace vqxtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const milliseconds kPoll(25);
const milliseconds kSettle(300);
// The run folder's path as this process names it.
#ifdef _WIN32
constexpr char kSeparator[] = "\\";
#else
constexpr char kSeparator[] = "/";
#endif

}  // namespace

bool ProxyLab::isSquid(const std::string& name) const {
  const auto it = isSquid_.find(name);
  return it != isSquid_.end() && it->second;
}

int ProxyLab::port(const std::string& name) const {
  const auto it = ports_.find(name);
  return it == ports_.end() ? 0 : it->second;
}

ProxySettings ProxyLab::settings(const std::string& name, int flags, const std::string& user,
                                 const std::string& password) const {
  ProxySettings s;
  std::memset(&s, 0, sizeof s);
  s.flags = flags;
  s.port = port(name);
  std::snprintf(s.host, sizeof s.host, "%s", host().c_str());
  std::snprintf(s.user, sizeof s.user, "%s", user.c_str());
  std::snprintf(s.password, sizeof s.password, "%s", password.c_str());
  return s;
}

std::vector<ProxyEvent> ProxyLab::events(const std::string& name) const {
  const auto it = isSquid_.find(name);
  if (it == isSquid_.end()) return {};
  return it->second ? squidEvents(name) : scriptEvents(name);
}

std::vector<ProxyEvent> ProxyLab::squidEvents(const std::string& name) const {
  // Native log format: time elapsed client code/status bytes method URL user hierarchy type
  std::vector<ProxyEvent> out;
  std::istringstream log(readTextFile(runDir_ + kSeparator + name + kSeparator + "access.log"));
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    std::string time, elapsed, client, code, bytes, method, url, user;
    if (!(fields >> time >> elapsed >> client >> code >> bytes >> method >> url >> user)) continue;
    ProxyEvent event;
    event.method = method;
    event.target = url;
    event.user = user == "-" ? "" : user;
    if (code.find("/407") != std::string::npos) {
      event.outcome = event.user.empty() ? "refused" : "denied";
    } else {
      event.outcome = "forwarded";
    }
    out.push_back(event);
  }
  return out;
}

std::vector<ProxyEvent> ProxyLab::scriptEvents(const std::string& name) const {
  std::vector<ProxyEvent> out;
  std::istringstream log(readTextFile(runDir_ + kSeparator + name + ".events"));
  std::string line;
  while (std::getline(log, line)) {
    Json::Value event;
    Json::Reader reader;
    // A line still being written is incomplete JSON: it is read on the next look.
    if (!reader.parse(line, event, false) || !event.isObject()) continue;
    out.push_back({plainString(event.get("method", "").asString()),
                   plainString(event.get("target", "").asString()),
                   plainString(event.get("outcome", "").asString()),
                   plainString(event.get("user", "").asString())});
  }
  return out;
}

std::vector<ProxyEvent> ProxyLab::eventsSince(const std::string& name, std::size_t since,
                                              std::size_t atLeast, milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  std::size_t lastCount = events(name).size();
  auto lastChange = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
    const std::size_t count = events(name).size();
    if (count != lastCount) {
      lastCount = count;
      lastChange = Clock::now();
      continue;
    }
    if (count >= since + atLeast && Clock::now() - lastChange >= kSettle) break;
  }
  std::vector<ProxyEvent> all = events(name);
  if (all.size() <= since) return {};
  return std::vector<ProxyEvent>(all.begin() + static_cast<std::ptrdiff_t>(since), all.end());
}

}  // namespace vqxtest
