// Load: 64 threads make calls of every kind at once against the test service while another
// thread keeps changing the proxy settings; every call must get its own answer and carry its
// own "x-tolm-session-id". Then a soak of many calls in one process, reporting resident
// memory (figures only: memory and speed are a benchmark's business, not a test's).
//
// Each call has a path of its own (the host argument may be a whole URL with a path, which
// the library puts in front of its own paths), and its answer names that path's identifier,
// so a call that received another call's answer is seen at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VantQixRestClient.h"
#include "export_table.h"
#include "library_env.h"
#include "platform/vqx_crypt.h"
#include "proxy_lab.h"
#include "test_helpers.h"

namespace {

using vqxtest::Answer;

enum class Kind {
  kStatus,
  kSettings,
  kVersionedSettings,
  kVersion,
  kSignIn,
  kRefresh,
  kRegister,
  kUnlock,
  kCapabilities,
  kGeneric,
};
constexpr Kind kNetworkKinds[] = {Kind::kStatus,   Kind::kSettings, Kind::kVersionedSettings,
                                  Kind::kVersion,  Kind::kSignIn,   Kind::kRefresh,
                                  Kind::kRegister, Kind::kUnlock,   Kind::kCapabilities,
                                  Kind::kGeneric};

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kStatus:
      return "status";
    case Kind::kSettings:
      return "settings";
    case Kind::kVersionedSettings:
      return "versioned";
    case Kind::kVersion:
      return "version";
    case Kind::kSignIn:
      return "signin";
    case Kind::kRefresh:
      return "refresh";
    case Kind::kRegister:
      return "register";
    case Kind::kUnlock:
      return "unlock";
    case Kind::kCapabilities:
      return "capabilities";
    case Kind::kGeneric:
      return "generic";
  }
  return "?";
}

// The export a kind calls.
const char* exportOf(Kind kind) {
  switch (kind) {
    case Kind::kStatus:
      return "getQIXCloudRestAPIStatus";
    case Kind::kSettings:
      return "getClientSettings";
    case Kind::kVersionedSettings:
      return "getClientSettingsWithVersion";
    case Kind::kVersion:
      return "getClientVersion";
    case Kind::kSignIn:
      return "authenticate";
    case Kind::kRefresh:
      return "refreshToken";
    case Kind::kRegister:
      return "registerDocument";
    case Kind::kUnlock:
      return "unlockDocument";
    case Kind::kCapabilities:
      return "getUserCapabilities";
    case Kind::kGeneric:
      return "genericRestCall";
  }
  return "?";
}

// The path under the call's own prefix that the library requests for a kind, from the table
// of the exports.
std::string libraryPath(Kind kind) {
  for (const vqxtest::ExportRow& row : vqxtest::exportTable()) {
    if (std::strcmp(row.name, exportOf(kind)) == 0) return row.path;
  }
  ADD_FAILURE() << "no row for " << exportOf(kind);
  return "/";
}

// Every export of the table that sends a request is one of the kinds the load runs.
TEST(LoadKindsTest, EverySendingExportOfTheTableIsLoaded) {
  std::set<std::string> sending, loaded;
  for (const vqxtest::ExportRow& row : vqxtest::exportTable()) {
    if (row.sends) sending.insert(row.name);
  }
  for (Kind kind : kNetworkKinds) loaded.insert(exportOf(kind));
  EXPECT_EQ(loaded, sending);
}

std::string urlSafe(std::string text) {
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  text.erase(text.find_last_not_of('=') + 1);
  return text;
}

// An access token whose user id is `id`.
std::string accessToken(const std::string& id) {
  return "eyJhbGciOiJub25lIn0." +
         urlSafe(vqxtest::base64("{\"iss\":\"https:\\/\\/id.test\\/users\\/" + id + "\"}")) +
         ".c2ln";
}

std::string tokenBlob(const std::string& id) {
  return vqxtest::base64("{\"version\":\"v1\",\"access_token\":\"" + accessToken(id) +
                         "\",\"refresh_token_blob\":\"refresh-" + id +
                         "\",\"creation_time\":1700000000}");
}

// The answer a call's path gets: success names the id in the part the call hands back; a
// failure is an error body whose message is the id.
Answer answerFor(Kind kind, const std::string& id, bool fail) {
  if (fail) {
    return vqxtest::json(409, "{\"code\":409,\"status\":409,\"message\":\"" + id + "\"}");
  }
  switch (kind) {
    case Kind::kStatus:
      return vqxtest::json(200, "{}");
    case Kind::kSettings:
    case Kind::kVersionedSettings:
      return vqxtest::json(200, "{\"publicKey\":\"" + id + "\",\"htmlHeader\":\"" + id +
                                    "\",\"customerId\":\"" + id + "\"}");
    case Kind::kVersion:
      return vqxtest::json(200, "{\"zul_client_version\":\"" + id + "\"}");
    case Kind::kSignIn:
    case Kind::kRefresh:
      return vqxtest::json(200, "{\"zul_auth_blob\":\"" + tokenBlob(id) + "\"}");
    case Kind::kRegister: {
      Answer noContent;
      noContent.status = 204;
      return noContent;
    }
    case Kind::kUnlock:
      return vqxtest::json(200, "{\"fek\":\"" + id + "\"}");
    case Kind::kCapabilities:
      return vqxtest::json(200,
                           "{\"generalCapabilities\":[\"canEncrypt\"],\"documentCapabilities\":"
                           "[{\"documentUUID\":\"" +
                               id + "\",\"capabilities\":[\"canDecrypt\"]}]}");
    case Kind::kGeneric:
      return vqxtest::json(200, "{\"id\":\"" + id + "\"}");
  }
  return vqxtest::json(500, "");
}

struct Outcome {
  std::string target;     // the path the service must have seen
  std::string requestId;  // what the error record got, for failures
  std::string problem;    // empty when the call got its own answer
};

const char kCustomer[] = "load-customer";
const char kDomain[] = "load-domain";
const char kAuthorization[] = "Bearer load";

void fillDocument(DocumentInfo& document, const std::string& id) {
  std::memset(&document, 0, sizeof document);
  for (char* field :
       {document.filename, document.location, document.uuid, document.name, document.clientVersion,
        document.os, document.osVersion, document.type, document.make}) {
    std::strcpy(field, "x");
  }
  std::snprintf(document.docHeader, sizeof document.docHeader, "header");
  std::snprintf(document.subject, sizeof document.subject, "%s", id.c_str());
}

// Runs one call of `kind` under the prefix `id` on `origin` ("https://localhost:port").
Outcome runCall(Kind kind, const std::string& origin, const std::string& id, bool fail) {
  Outcome out;
  out.target = "/" + id + libraryPath(kind);
  const std::string host = origin + "/" + id;
  RestErrorInfo info;
  std::memset(&info, 0, sizeof info);
  std::strcpy(info.requestId, "untouched");
  int rc = VQX_E_TRANSFER;
  std::string got;  // the id as the call handed it back
  switch (kind) {
    case Kind::kStatus:
      rc = getQIXCloudRestAPIStatus(host.c_str(), &info);
      break;
    case Kind::kSettings:
    case Kind::kVersionedSettings: {
      ClientSettings settings{};
      rc = kind == Kind::kSettings
               ? getClientSettings(host.c_str(), kCustomer, kDomain, kAuthorization, &settings,
                                   &info)
               : getClientSettingsWithVersion(host.c_str(), kCustomer, kDomain, kAuthorization, 3,
                                              0, 1, 0, &settings, &info);
      if (rc == VQX_OK) {
        got = settings.publicKey;
        if (settings.htmlHeader == nullptr || got != settings.htmlHeader) got += "|html differs";
        if (kind == Kind::kVersionedSettings && got != settings.customerId) got += "|id differs";
      }
      std::free(settings.htmlHeader);
      std::free(settings.emailTemplate);
      std::free(settings.featureFlags);
      break;
    }
    case Kind::kVersion: {
      ClientVersion version{};
      rc = getClientVersion(host.c_str(), &version, &info);
      got = version.zul_client_version;
      break;
    }
    case Kind::kSignIn:
    case Kind::kRefresh: {
      static thread_local AuthContext context;
      std::memset(&context, 0, sizeof context);
      if (kind == Kind::kSignIn) {
        std::strcpy(context.user, "load-user");
        std::strcpy(context.password, "load-password");
        rc = authenticate(host.c_str(), kCustomer, kDomain, nullptr, &context, &info);
      } else {
        std::strcpy(context.authBlob, tokenBlob("before-" + id).c_str());
        rc = refreshToken(host.c_str(), kCustomer, kDomain, nullptr, &context, &info);
      }
      got = context.userId;
      break;
    }
    case Kind::kRegister:
    case Kind::kUnlock: {
      static thread_local DocumentInfo document;
      fillDocument(document, id);
      DocumentPermissions permissions{};
      rc = kind == Kind::kRegister ? registerDocument(host.c_str(), kCustomer, kDomain,
                                                      kAuthorization, &document, &info)
                                   : unlockDocument(host.c_str(), kCustomer, kDomain,
                                                    kAuthorization, &document, &permissions, &info);
      got = kind == Kind::kRegister ? id : permissions.fek;
      break;
    }
    case Kind::kCapabilities: {
      UserCapabilities result;
      const char* uuids[] = {id.c_str()};
      rc = getUserCapabilities(host.c_str(), kCustomer, kDomain, kAuthorization, 0, uuids, 1,
                               &result, &info);
      if (result.documentCapabilities.size() == 1) {
        got = result.documentCapabilities[0].documentUUID;
      }
      break;
    }
    case Kind::kGeneric: {
      const std::string url = host + libraryPath(kind);
      const char* lines[] = {"Authorization: Bearer load", nullptr};
      int32_t status = 0;
      char* body = nullptr;
      rc = genericRestCall("POST", url.c_str(), lines, id.c_str(), &status, &body);
      const std::string text = body != nullptr ? body : "";
      freeRestCallData(body);
      const std::string expected = fail ? "{\"code\":409,\"status\":409,\"message\":\"" + id + "\"}"
                                        : "{\"id\":\"" + id + "\"}";
      if (text != expected || status != (fail ? 409 : 200)) {
        out.problem = "generic answer " + std::to_string(status) + " " + text;
      }
      got = id;
      break;
    }
  }
  const int expectedRc = fail ? VQX_E_HTTP : VQX_OK;
  if (rc != expectedRc) {
    out.problem += "status " + std::to_string(rc) + " (" + std::to_string(info.status) + " " +
                   info.message + ")";
  } else if (fail && kind != Kind::kGeneric) {
    if (info.status != 409 || std::string(info.apiError.message) != id) {
      out.problem += "error record names " + std::string(info.apiError.message);
    }
    out.requestId = info.requestId;
  } else if (!fail && kind != Kind::kStatus && got != id) {
    out.problem += "answer of " + got;
  }
  if (!out.problem.empty())
    out.problem = std::string(kindName(kind)) + " " + id + ": " + out.problem;
  return out;
}

// Keeps switching the proxy until told to stop: to the lab's Basic proxy and back to none, with
// a refused record in between that must leave the settings in force alone.
class ProxySwitcher {
 public:
  explicit ProxySwitcher(bool withProxy) : withProxy_(withProxy) {
    if (withProxy_) {
      proxy_ =
          vqxtest::ProxyLab::get().settings(vqxtest::kSquidBasic, PROXY_ENABLED | PROXY_AUTH_BASIC,
                                            vqxtest::kBasicUser, vqxtest::kBasicPassword);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~ProxySwitcher() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    setProxySettings(nullptr);
  }
  long switches() const { return switches_; }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  void run() {
    ProxySettings refused{};
    refused.flags = PROXY_ENABLED | PROXY_AUTH_BASIC | PROXY_AUTH_NTLM;  // two schemes
    refused.port = 1;
    std::strcpy(refused.host, "127.0.0.1");
    // Bounded by count as well as by the workers' end.
    for (long i = 0; i < kMaxSwitches && !stop_; ++i) {
      int rc = VQX_OK;
      switch (i % 3) {
        case 0:
          rc = withProxy_ ? setProxySettings(&proxy_) : setProxySettings(nullptr);
          break;
        case 1:
          if (setProxySettings(&refused) != VQX_E_INVALID_ARG) rc = -1;
          break;
        case 2:
          rc = setProxySettings(nullptr);
          break;
      }
      if (rc != VQX_OK && problems_.size() < 5) {
        problems_.push_back("switch " + std::to_string(i) + ": " + std::to_string(rc));
      }
      ++switches_;
      // Bursts of switches with short rests: the machine's cores also serve the service.
      if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static constexpr long kMaxSwitches = 50'000'000;
  const bool withProxy_;
  ProxySettings proxy_{};
  std::atomic<bool> stop_{false};
  std::atomic<long> switches_{0};
  std::vector<std::string> problems_;
  std::thread thread_;
};

class LoadTest : public vqxtest::LibraryFixture {};

constexpr int kThreads = 64;
constexpr int kRounds = 2;  // round 0 succeeds, round 1 meets an HTTP error

TEST_F(LoadTest, SixtyFourThreadsGetTheirOwnAnswersWhileTheProxyChanges) {
  vqxtest::ProxyLab& lab = vqxtest::ProxyLab::get();
  const bool withProxy = lab.ready();
  if (!withProxy) {
    std::printf(
        "[ note     ] proxy lab not usable (%s): switching between no proxy and refused "
        "records only\n",
        lab.error().c_str());
  }
  const std::string origin = service().httpsUrl();
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      for (Kind kind : kNetworkKinds) {
        const std::string id =
            std::string(kindName(kind)) + "-t" + std::to_string(t) + "-r" + std::to_string(round);
        service().script("/" + id + libraryPath(kind), answerFor(kind, id, round == 1));
      }
    }
  }
  const std::size_t proxiedBefore = withProxy ? lab.eventCount(vqxtest::kSquidBasic) : 0;

  std::vector<std::vector<Outcome>> outcomes(kThreads);
  std::vector<std::string> localProblems(kThreads);
  ProxySwitcher switcher(withProxy);
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          // Each thread starts at another kind, so that all kinds run at the same time.
          for (std::size_t k = 0; k < std::size(kNetworkKinds); ++k) {
            const Kind kind =
                kNetworkKinds[(k + static_cast<std::size_t>(t)) % std::size(kNetworkKinds)];
            const std::string id = std::string(kindName(kind)) + "-t" + std::to_string(t) + "-r" +
                                   std::to_string(round);
            outcomes[t].push_back(runCall(kind, origin, id, round == 1));
          }
          // The calls without a network run beside them.
          const std::string id = "local-t" + std::to_string(t) + "-r" + std::to_string(round);
          static thread_local AuthContext context;
          if (importAuthContext(tokenBlob(id).c_str(), &context) != VQX_OK ||
              id != context.userId) {
            localProblems[t] += "importAuthContext " + id + " read " + context.userId + "; ";
          }
          char* decoded = nullptr;
          const std::string escaped = "%6C" + id.substr(1);  // "%6C" is "l"
          if (decodeEscapedURL(escaped.c_str(), &decoded) != VQX_OK || decoded == nullptr ||
              id != decoded) {
            localProblems[t] += "decodeEscapedURL " + escaped + "; ";
          }
          freeRestCallData(decoded);
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  switcher.stop();
  for (const std::string& problem : switcher.problems()) ADD_FAILURE() << problem;

  std::map<std::string, const Outcome*> byTarget;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(localProblems[t], "") << "thread " << t;
    for (const Outcome& outcome : outcomes[t]) {
      EXPECT_EQ(outcome.problem, "");
      byTarget[outcome.target] = &outcome;
    }
  }
  const std::size_t calls = static_cast<std::size_t>(kThreads) * kRounds * std::size(kNetworkKinds);
  ASSERT_EQ(byTarget.size(), calls);

  // What the service saw: each call once, at its own path, with a session id of its own.
  const std::vector<vqxtest::RecordedRequest> requests = service().requests();
  EXPECT_EQ(requests.size(), calls);
  std::map<std::string, int> seen;
  std::set<std::string> sessionIds;
  for (const vqxtest::RecordedRequest& request : requests) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    ++seen[path];
    const std::string sessionId = request.header("x-tolm-session-id");
    const bool statusCheck =
        path.size() >= 14 && path.compare(path.size() - 14, 14, "/r3_zul/status") == 0;
    if (statusCheck) {
      EXPECT_FALSE(request.hasHeader("x-tolm-session-id")) << path;
      continue;
    }
    EXPECT_EQ(sessionId.size(), 32u) << path;
    EXPECT_TRUE(sessionIds.insert(sessionId).second) << "session id used twice: " << sessionId;
    const auto outcome = byTarget.find(path);
    if (outcome == byTarget.end()) {
      ADD_FAILURE() << "request nobody made: " << request.target;
      continue;
    }
    // A failed call reports the session id its own request carried.
    if (!outcome->second->requestId.empty()) {
      EXPECT_EQ(outcome->second->requestId, sessionId) << path;
    }
    if (path.find("/register-") == 0 || path.find("/unlock-") == 0) {
      const std::string id = path.substr(1, path.find('/', 1) - 1);
      EXPECT_NE(request.body.find("\"subject\":\"" + id + "\""), std::string::npos)
          << path << " carried another call's document";
    }
  }
  for (const auto& [target, outcome] : byTarget) {
    EXPECT_EQ(seen[target], 1) << target;
    if (target.find("/status-") == 0 && target.find("-r1/") != std::string::npos) {
      EXPECT_EQ(outcome->requestId, "untouched") << "the status check writes no request id";
    }
  }
  const std::size_t proxied = withProxy ? lab.eventCount(vqxtest::kSquidBasic) - proxiedBefore : 0;
  std::printf(
      "[ figures  ] %zu calls from %d threads in %.1f s; %ld proxy switches; %zu proxy "
      "events\n",
      calls, kThreads, seconds, switcher.switches(), proxied);
}

long residentKilobytes() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kilobytes = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kilobytes) == 1) break;
  }
  std::fclose(status);
  return kilobytes;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VQX_LOAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VQX_LOAD_SANITIZED 1
#endif
#endif
#ifndef VQX_LOAD_SANITIZED
#define VQX_LOAD_SANITIZED 0
#endif

// The sanitizers keep freed memory in quarantine and add shadow memory, so resident memory
// says little there; the soak still runs whole for their leak and race checks.
constexpr int kSoakCalls = 10000;
constexpr int kSoakThreads = 4;

TEST_F(LoadTest, SoakOfManyCallsInOneProcess) {
  const std::string origin = service().httpsUrl();
  const std::string plain = service().httpUrl();
  // One path per kind and transport, scripted once: the soak is about repetition.
  for (Kind kind : kNetworkKinds) {
    for (const char* scheme : {"tls", "plain"}) {
      const std::string id = std::string(kindName(kind)) + "-soak-" + scheme;
      service().script("/" + id + libraryPath(kind), answerFor(kind, id, false));
    }
  }
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::mutex reportLock;
  std::vector<std::string> firstProblems;
  std::vector<std::pair<int, long>> resident;  // calls done, kB
  resident.emplace_back(0, residentKilobytes());

  auto worker = [&] {
    for (int i = next++; i < kSoakCalls; i = next++) {
      const Kind kind = kNetworkKinds[static_cast<std::size_t>(i) % std::size(kNetworkKinds)];
      // Every fourth call over TLS, the others over plain HTTP.
      const bool tls = (i / static_cast<int>(std::size(kNetworkKinds))) % 4 == 0;
      const std::string id = std::string(kindName(kind)) + "-soak-" + (tls ? "tls" : "plain");
      const Outcome outcome = runCall(kind, tls ? origin : plain, id, false);
      if (!outcome.problem.empty()) {
        ++failures;
        std::lock_guard<std::mutex> guard(reportLock);
        if (firstProblems.size() < 5) firstProblems.push_back(outcome.problem);
      }
      if ((i + 1) % 1000 == 0) {
        std::lock_guard<std::mutex> guard(reportLock);
        resident.emplace_back(i + 1, residentKilobytes());
      }
    }
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kSoakThreads; ++t) threads.emplace_back(worker);
  for (std::thread& thread : threads) thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_EQ(failures.load(), 0);
  for (const std::string& problem : firstProblems) ADD_FAILURE() << problem;
  EXPECT_EQ(service().requests().size(), static_cast<std::size_t>(kSoakCalls));

  std::sort(resident.begin(), resident.end());
  std::printf("[ figures  ] soak: %d calls, %d threads, %.1f s%s\n", kSoakCalls, kSoakThreads,
              seconds,
              VQX_LOAD_SANITIZED ? " (sanitized build: resident memory not meaningful)" : "");
  for (const auto& [done, kilobytes] : resident) {
    std::printf("[ figures  ]   after %5d calls: resident %ld kB\n", done, kilobytes);
  }
  if (resident.size() >= 3) {
    RecordProperty("resident_kb_after_1000", static_cast<int>(resident[1].second));
    RecordProperty("resident_kb_at_end", static_cast<int>(resident.back().second));
  }
}

}  // namespace
