// vqx-bench-calls: the library's exports against the same requests made with raw libcurl, over
// a real server on loopback (scripts/bench.sh starts it and passes its addresses).
//
//   calls      per call wall and CPU time, library and raw batches interleaved, plus the heap
//              blocks per call and a check that both sides sent requests of the same size
//   scaling    unlockDocument throughput with 1..N threads, direct and through a proxy
//   memory     peak resident memory after a few and after many calls in one process
//   callgrind  one instruction-count dump per case and side (run under valgrind)
//   tls        the status check and unlockDocument with a one-certificate CA file and with a
//              real bundle, library and raw libcurl interleaved, and the ratios between them
//   tls-scaling  unlockDocument throughput with N threads, either CA file, library and raw
//   wiping     the library's calls with libcurl's blocks wiped (the library initialised libcurl)
//              and unwiped (libcurl initialised first), switched between batches, interleaved
//   round-trips  wall time per call in round trips through a delay relay (bench/delay_relay.py)
//              for each call kind, direct and through each proxy, library and raw libcurl
//              with a shared CA store, TLS sessions and names
//   shared-floor the same calls' CPU time, library against that raw libcurl, without delay
//   unwiped    every export over plain HTTP: the library, a copy of it without its own wiping
//              of its buffers, and raw libcurl, interleaved in one process
//   reuse-floor every export against raw libcurl on one reused easy handle: the cost of the
//              library's fresh handle per call, as a ratio
//   hostile    one call against a hostile answer (endless, announced huge, a wide JSON array),
//              in a process of its own, so that its peak resident size is that call's
//
// Results go to standard output as tab-separated rows; bench/report.py prints the table.
#include <curl/curl.h>
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "VantQixRestClient.h"
#include "counting_allocator.h"
#include "raw_request.h"
#include "typical_document.h"

#if defined(VQX_BENCH_CALLGRIND)
#include <valgrind/callgrind.h>
#endif

namespace vqxbench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCustomerId = "cust-0042";
constexpr const char* kDomainId = "dom-example-test";
// The raw side's stand-in for the fresh session id: the same length, so the same bytes on
// the wire.
constexpr const char* kFixedSessionId = "benchbenchbenchbenchbenchbench00";
constexpr const char* kApiPath = "/r3_zul/v1/zul/core/";

struct Options {
  std::map<std::string, std::string> values;
  std::string get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  long number(const std::string& key, long fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
  }
};

double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double wallSeconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const double position = q * static_cast<double>(values.size() - 1);
  const std::size_t below = static_cast<std::size_t>(position);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  const double fraction = position - static_cast<double>(below);
  return values[below] * (1.0 - fraction) + values[above] * fraction;
}

std::string authorizationText() {
  // An access token of the size the service issues.
  std::string token = "Bearer ";
  for (int i = 0; i < 700; ++i) token += "abcdefghijklmnopqrstuvwxyz0123456789-_"[i % 38];
  return token;
}

std::vector<std::string> standardLines(const std::string& authorization) {
  return {"Accept: application/json",
          "Authorization: " + authorization,
          "Content-Type: application/json",
          "charsets: utf-8",
          std::string("x-tolm-customer-id: ") + kCustomerId,
          std::string("x-tolm-domain-id: ") + kDomainId,
          std::string("x-tolm-session-id: ") + kFixedSessionId};
}

// The request exports the cases call: the library the program links, or a second copy of it
// loaded beside it (the `unwiped` mode's build without the library's own wiping).
struct Exports {
  decltype(&::getClientVersion) getClientVersion = &::getClientVersion;
  decltype(&::getClientSettingsWithVersion) getClientSettingsWithVersion =
      &::getClientSettingsWithVersion;
  decltype(&::unlockDocument) unlockDocument = &::unlockDocument;
  decltype(&::getUserCapabilities) getUserCapabilities = &::getUserCapabilities;
  decltype(&::genericRestCall) genericRestCall = &::genericRestCall;
  decltype(&::getQIXCloudRestAPIStatus) getQIXCloudRestAPIStatus = &::getQIXCloudRestAPIStatus;
  decltype(&::getClientSettings) getClientSettings = &::getClientSettings;
  decltype(&::registerDocument) registerDocument = &::registerDocument;
  decltype(&::authenticate) authenticate = &::authenticate;
  decltype(&::refreshToken) refreshToken = &::refreshToken;
  decltype(&::freeRestCallData) freeRestCallData = &::freeRestCallData;
  decltype(&::setConfiguration) setConfiguration = &::setConfiguration;
  decltype(&::initZULRestClient) initZULRestClient = &::initZULRestClient;
  decltype(&::deinitZULRestClient) deinitZULRestClient = &::deinitZULRestClient;
};

const Exports kLinked{};

// Every record a caller keeps between calls, allocated once.
struct Caller {
  std::string authorization = authorizationText();
  RestErrorInfo error{};
  ClientVersion version{};
  ClientSettings settings{};
  DocumentInfo document{};
  DocumentPermissions permissions{};
  UserCapabilities capabilities{};
  AuthContext signIn{};
  AuthContext refresh{};
  std::string storedBlob;
  const char* uuids[2] = {"6f1c2e4a-9b7d-4c3e-8a21-5d0f7b9e3c11",
                          "0b9d7e55-1c2a-4f3e-9d8c-7a6b5c4d3e2f"};
  const char* genericLines[2] = {nullptr, nullptr};
  std::string genericAuthorization;
  Caller() {
    fillTypicalDocument(document);
    genericAuthorization = "Authorization: " + authorization;
    genericLines[0] = genericAuthorization.c_str();
  }
  void releaseSettings(const Exports& api) {
    api.freeRestCallData(settings.htmlHeader);
    api.freeRestCallData(settings.emailTemplate);
    api.freeRestCallData(settings.featureFlags);
    settings.htmlHeader = settings.emailTemplate = settings.featureFlags = nullptr;
  }
};

struct Case {
  std::string call;
  std::string scheme;
  bool primary = true;  // one of the calls with a ratio target
  std::function<int()> library;
  RawRequest raw;
};

struct Endpoint {
  std::string scheme;
  std::string host;  // as a caller passes it to the library
  std::string base;  // scheme, address and port
};

// Every request export against one endpoint, each with its raw request; `api` must outlive
// the cases.
void appendEndpointCases(Caller& caller, const Endpoint& endpoint, const std::string& ca,
                         std::vector<Case>& cases, const Exports& api = kLinked) {
  {
    const std::string host = endpoint.host;
    const std::string base = endpoint.base;
    auto raw = [&](const std::string& path, bool post, std::string body,
                   std::vector<std::string> lines) {
      RawRequest request;
      request.url = base + path;
      request.post = post;
      request.body = std::move(body);
      request.headerLines = std::move(lines);
      request.caFile = ca;
      return request;
    };
    const std::vector<std::string> standard = standardLines(caller.authorization);

    cases.push_back({"getClientVersion", endpoint.scheme, true,
                     [&caller, &api, host] {
                       return api.getClientVersion(host.c_str(), &caller.version, &caller.error);
                     },
                     raw("/auth/v1/clientDetails", false, "",
                         {std::string("x-tolm-session-id: ") + kFixedSessionId})});
    cases.push_back({"getClientSettingsWithVersion", endpoint.scheme, true,
                     [&caller, &api, host] {
                       const int status = api.getClientSettingsWithVersion(
                           host.c_str(), kCustomerId, kDomainId, caller.authorization.c_str(), 12,
                           0, 1, 0, &caller.settings, &caller.error);
                       caller.releaseSettings(api);
                       return status;
                     },
                     raw("/r3_zul/v1/zul/core/clientSettings?v=12&email=false&agentless=1", false,
                         "", standard)});
    cases.push_back(
        {"unlockDocument", endpoint.scheme, true,
         [&caller, &api, host] {
           return api.unlockDocument(host.c_str(), kCustomerId, kDomainId,
                                     caller.authorization.c_str(), &caller.document,
                                     &caller.permissions, &caller.error);
         },
         raw(std::string(kApiPath) + "unlockDocument", true, typicalDocumentJson(), standard)});
    cases.push_back({"getUserCapabilities", endpoint.scheme, true,
                     [&caller, &api, host] {
                       caller.capabilities.documentCapabilities.clear();
                       return api.getUserCapabilities(host.c_str(), kCustomerId, kDomainId,
                                                      caller.authorization.c_str(), 1, caller.uuids,
                                                      2, &caller.capabilities, &caller.error);
                     },
                     raw(std::string(kApiPath) + "getUserCapabilities", true,
                         std::string(R"({"documentUUIDs":[")") + caller.uuids[0] + R"(",")" +
                             caller.uuids[1] + R"("],"isManaged":true})" + "\n",
                         standard)});
    {
      const std::string url = base + "/bench/generic";
      RawRequest request =
          raw("/bench/generic", true, R"({"query":"status","page":1})",
              {"Accept: application/json", "Authorization: " + caller.authorization,
               "Content-Type: application/json", "charsets: utf-8",
               std::string("x-tolm-session-id: ") + kFixedSessionId});
      cases.push_back({"genericRestCall", endpoint.scheme, true,
                       [&caller, &api, url, body = request.body] {
                         int32_t status = 0;
                         char* answer = nullptr;
                         const int result =
                             api.genericRestCall("POST", url.c_str(), caller.genericLines,
                                                 body.c_str(), &status, &answer);
                         api.freeRestCallData(answer);
                         return result;
                       },
                       request});
    }
    // The other request exports, without a target of their own.
    cases.push_back({"getQIXCloudRestAPIStatus", endpoint.scheme, false,
                     [&caller, &api, host] {
                       return api.getQIXCloudRestAPIStatus(host.c_str(), &caller.error);
                     },
                     raw("/r3_zul/status", false, "", {})});
    cases.push_back({"getClientSettings", endpoint.scheme, false,
                     [&caller, &api, host] {
                       const int status = api.getClientSettings(
                           host.c_str(), kCustomerId, kDomainId, caller.authorization.c_str(),
                           &caller.settings, &caller.error);
                       caller.releaseSettings(api);
                       return status;
                     },
                     raw(std::string(kApiPath) + "clientSettings", false, "", standard)});
    cases.push_back(
        {"registerDocument", endpoint.scheme, false,
         [&caller, &api, host] {
           return api.registerDocument(host.c_str(), kCustomerId, kDomainId,
                                       caller.authorization.c_str(), &caller.document,
                                       &caller.error);
         },
         raw(std::string(kApiPath) + "registerDocument", true, typicalDocumentJson(), standard)});
    cases.push_back({"authenticate", endpoint.scheme, false,
                     [&caller, &api, host] {
                       std::strcpy(caller.signIn.user, "ana");
                       std::strcpy(caller.signIn.password, "correct horse battery");
                       return api.authenticate(host.c_str(), kCustomerId, kDomainId, nullptr,
                                               &caller.signIn, &caller.error);
                     },
                     raw("/auth/v1/authentication", true,
                         R"({"password":"correct horse battery","user":"ana"})"
                         "\n",
                         standardLines(""))});
    {
      AuthContext restored{};
      std::string resource = "/auth/v1/authentication?refresh_token=";
      std::string access;
      if (importAuthContext(caller.storedBlob.c_str(), &restored) == VQX_OK) {
        char* escaped = curl_easy_escape(nullptr, restored.refreshTokenText, 0);
        resource += escaped;
        curl_free(escaped);
        access = restored.accessToken;
      }
      cases.push_back({"refreshToken", endpoint.scheme, false,
                       [&caller, &api, host] {
                         std::memset(&caller.refresh, 0, sizeof caller.refresh);
                         std::strcpy(caller.refresh.authBlob, caller.storedBlob.c_str());
                         return api.refreshToken(host.c_str(), kCustomerId, kDomainId, nullptr,
                                                 &caller.refresh, &caller.error);
                       },
                       raw(resource, true, "{}", standardLines(access))});
    }
  }
}

std::vector<Case> buildCases(Caller& caller, const Options& options, const Exports& api = kLinked) {
  const std::vector<Endpoint> endpoints = {
      {"https", options.get("https"), "https://" + options.get("https")},
      {"http", "http://" + options.get("http"), "http://" + options.get("http")}};
  std::vector<Case> cases;
  for (const Endpoint& endpoint : endpoints) {
    appendEndpointCases(caller, endpoint, options.get("ca"), cases, api);
  }
  return cases;
}

// A genericRestCall of `method` to /bench/generic with `body` (none for GET), and its raw twin.
Case genericCase(Caller& caller, const Endpoint& endpoint, const std::string& ca,
                 const std::string& label, const std::string& method, const std::string& body) {
  Case c;
  c.call = label;
  c.scheme = endpoint.scheme;
  c.primary = false;
  const std::string url = endpoint.base + "/bench/generic";
  c.raw.url = url;
  c.raw.post = method == "POST";
  c.raw.put = method == "PUT";
  c.raw.body = body;
  c.raw.caFile = ca;
  c.raw.headerLines = {"Accept: application/json", "Authorization: " + caller.authorization,
                       "Content-Type: application/json", "charsets: utf-8",
                       std::string("x-tolm-session-id: ") + kFixedSessionId};
  // The best a raw client can do: no wait for "100 Continue" (libcurl asks for it on a PUT).
  if (c.raw.put) c.raw.headerLines.push_back("Expect:");
  c.library = [&caller, url, method, body] {
    int32_t status = 0;
    char* answer = nullptr;
    const int result = genericRestCall(method.c_str(), url.c_str(), caller.genericLines,
                                       body.c_str(), &status, &answer);
    freeRestCallData(answer);
    return result == VQX_OK && status == 200 ? VQX_OK : VQX_E_TRANSFER;
  };
  return c;
}

// The call kinds of the round-trip table, against one endpoint: the status check, sign-in,
// unlock, register, and generic calls with no body, a 2 KB POST and a 2 KB PUT.
std::vector<Case> roundTripCases(Caller& caller, const Endpoint& endpoint, const std::string& ca) {
  std::vector<Case> all;
  appendEndpointCases(caller, endpoint, ca, all);
  std::vector<Case> cases;
  for (const char* call :
       {"getQIXCloudRestAPIStatus", "authenticate", "unlockDocument", "registerDocument"}) {
    for (const Case& c : all) {
      if (c.call == call) cases.push_back(c);
    }
  }
  std::string body = R"({"data":")";
  body.append(2048 - body.size() - 2, 'x');
  body += R"("})";
  cases.push_back(genericCase(caller, endpoint, ca, "generic GET", "GET", ""));
  cases.push_back(genericCase(caller, endpoint, ca, "generic POST 2 KB", "POST", body));
  cases.push_back(genericCase(caller, endpoint, ca, "generic PUT 2 KB", "PUT", body));
  return cases;
}

struct Batch {
  double wall = 0;
  double cpu = 0;
  uint64_t allocations = 0;
  uint64_t bytes = 0;
  int failures = 0;
};

// Times `count` calls of `call` (true for a call that got its expected answer) and counts the
// heap blocks they took.
template <typename Call>
Batch measure(int count, Call&& call) {
  Batch batch;
  const HeapCounts heapBefore = heapCounts();
  const double cpuBefore = cpuSeconds();
  const double wallBefore = wallSeconds();
  for (int i = 0; i < count; ++i) {
    if (!call()) ++batch.failures;
  }
  batch.wall = wallSeconds() - wallBefore;
  batch.cpu = cpuSeconds() - cpuBefore;
  const HeapCounts heapAfter = heapCounts();
  batch.allocations = heapAfter.allocations - heapBefore.allocations;
  batch.bytes = heapAfter.bytes - heapBefore.bytes;
  return batch;
}

Batch runLibrary(const Case& c, int count) {
  return measure(count, [&] { return c.library() == VQX_OK; });
}

Batch runRaw(const Case& c, int count) {
  std::string answer;
  const long expected = c.call == "registerDocument" ? 204 : 200;
  return measure(count, [&] { return runRawRequest(c.raw, answer) == expected; });
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The server's record of one library request and one raw request of each case: method,
// target, request size (request line, header lines and body) and body length must agree.
void checkSameRequests(const std::vector<Case>& cases, const std::string& accessLog) {
  for (const Case& c : cases) {
    const std::size_t before = readLines(accessLog).size();
    const int libraryStatus = c.library();
    std::string answer;
    const long rawStatus = runRawRequest(c.raw, answer);
    std::vector<std::string> lines;
    // nginx writes its log line after the answer; wait for both, within bounds.
    for (int poll = 0; poll < 200; ++poll) {
      lines = readLines(accessLog);
      if (lines.size() >= before + 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string verdict = "missing";
    std::string detail;
    if (lines.size() >= before + 2) {
      const std::string& library = lines[before];
      const std::string& raw = lines[before + 1];
      verdict = library == raw ? "same" : "DIFFERENT";
      detail = library == raw ? library : library + " | " + raw;
    }
    std::printf("check\t%s\t%s\t%s\t%d\t%ld\t%s\n", c.call.c_str(), c.scheme.c_str(),
                verdict.c_str(), libraryStatus, rawStatus, detail.c_str());
  }
  std::fflush(stdout);
}

void runCalls(const Options& options) {
  Caller caller;
  caller.storedBlob = options.get("blob");
  std::vector<Case> cases = buildCases(caller, options);
  const int rounds = static_cast<int>(options.number("rounds", 15));
  const int batchSize = static_cast<int>(options.number("batch", 10));
  if (!options.get("access-log").empty()) checkSameRequests(cases, options.get("access-log"));

  struct Series {
    std::vector<double> libraryWall, rawWall, libraryCpu, rawCpu, wallRatio, cpuRatio;
    uint64_t libraryAllocations = 0, rawAllocations = 0, libraryBytes = 0, rawBytes = 0;
    long calls = 0;
    int failures = 0;
  };
  std::vector<Series> series(cases.size());
  // Warm both sides once: the first handshake pays for loading the CA file into caches.
  for (const Case& c : cases) {
    runLibrary(c, 1);
    runRaw(c, 1);
  }
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "\r  round %d of %d", round + 1, rounds);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      // Alternate which side goes first, so that drift within a round hits both alike.
      const std::size_t index = (k + static_cast<std::size_t>(round)) % cases.size();
      const Case& c = cases[index];
      Batch library, raw;
      if (round % 2 == 0) {
        library = runLibrary(c, batchSize);
        raw = runRaw(c, batchSize);
      } else {
        raw = runRaw(c, batchSize);
        library = runLibrary(c, batchSize);
      }
      Series& s = series[index];
      s.libraryWall.push_back(library.wall / batchSize);
      s.rawWall.push_back(raw.wall / batchSize);
      s.libraryCpu.push_back(library.cpu / batchSize);
      s.rawCpu.push_back(raw.cpu / batchSize);
      s.wallRatio.push_back(library.wall / raw.wall);
      s.cpuRatio.push_back(library.cpu / raw.cpu);
      s.libraryAllocations += library.allocations;
      s.rawAllocations += raw.allocations;
      s.libraryBytes += library.bytes;
      s.rawBytes += raw.bytes;
      s.calls += batchSize;
      s.failures += library.failures + raw.failures;
    }
  }
  std::fprintf(stderr, "\n");
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Series& s = series[index];
    const double calls = static_cast<double>(s.calls);
    std::printf(
        "call\t%s\t%s\t%d\t%.1f\t%.1f\t%.4f\t%.4f\t%.4f\t%.1f\t%.1f\t%.4f\t%.4f\t%.4f\t%.1f\t%.1f"
        "\t%.0f\t%.0f\t%d\t%ld\n",
        cases[index].call.c_str(), cases[index].scheme.c_str(), cases[index].primary ? 1 : 0,
        quantile(s.libraryWall, 0.5) * 1e6, quantile(s.rawWall, 0.5) * 1e6,
        quantile(s.wallRatio, 0.5), quantile(s.wallRatio, 0.25), quantile(s.wallRatio, 0.75),
        quantile(s.libraryCpu, 0.5) * 1e6, quantile(s.rawCpu, 0.5) * 1e6, quantile(s.cpuRatio, 0.5),
        quantile(s.cpuRatio, 0.25), quantile(s.cpuRatio, 0.75),
        static_cast<double>(s.libraryAllocations) / calls,
        static_cast<double>(s.rawAllocations) / calls, static_cast<double>(s.libraryBytes) / calls,
        static_cast<double>(s.rawBytes) / calls, s.failures, s.calls);
  }
}

// libcurl keeps the memory functions of its first initialisation until its last cleanup: the
// two sides are made by cleaning libcurl up and starting it again, the library first (its
// wiping functions) or libcurl itself first (its own). main() has started the library.
class CurlMemorySide {
 public:
  void use(bool wiped) {
    deinitZULRestClient();
    if (plainFirst_) curl_global_cleanup();
    plainFirst_ = !wiped;
    if (plainFirst_) curl_global_init(CURL_GLOBAL_ALL);
    initZULRestClient();
  }
  ~CurlMemorySide() { use(true); }

 private:
  bool plainFirst_ = false;
};

void runWiping(const Options& options) {
  Caller caller;
  caller.storedBlob = options.get("blob");
  std::vector<Case> cases;
  for (const Case& c : buildCases(caller, options)) {
    if (c.primary) cases.push_back(c);
  }
  const int rounds = static_cast<int>(options.number("rounds", 15));
  const int batchSize = static_cast<int>(options.number("batch", 20));
  struct Series {
    std::vector<double> wiped, unwiped, ratio;
  };
  std::vector<Series> series(cases.size());
  CurlMemorySide side;
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "\r  round %d of %d", round + 1, rounds);
    for (std::size_t index = 0; index < cases.size(); ++index) {
      const Case& c = cases[index];
      double cpu[2] = {0, 0};  // unwiped, wiped
      for (int turn = 0; turn < 2; ++turn) {
        // Alternate which side goes first, so that drift within a round hits both alike.
        const bool wiped = (turn == 0) == (round % 2 == 0);
        side.use(wiped);
        runLibrary(c, 1);  // a new start reads the CA file and makes a full handshake: untimed
        cpu[wiped ? 1 : 0] = runLibrary(c, batchSize).cpu / batchSize;
      }
      series[index].unwiped.push_back(cpu[0]);
      series[index].wiped.push_back(cpu[1]);
      series[index].ratio.push_back(cpu[1] / cpu[0]);
    }
  }
  std::fprintf(stderr, "\n");
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Series& s = series[index];
    std::printf("wiping\t%s\t%s\t%.1f\t%.1f\t%.4f\t%.4f\t%.4f\n", cases[index].call.c_str(),
                cases[index].scheme.c_str(), quantile(s.wiped, 0.5) * 1e6,
                quantile(s.unwiped, 0.5) * 1e6, quantile(s.ratio, 0.5), quantile(s.ratio, 0.25),
                quantile(s.ratio, 0.75));
  }
}

// Binds `api` to a second copy of the library at `path`, loaded beside the linked one with
// symbols of its own; it is never unloaded (libcurl may hold its functions). False, with the
// reason on standard error, when a symbol is missing.
bool loadLibraryCopy(const std::string& path, Exports& api) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return false;
  }
  bool complete = true;
  const auto bind = [&](auto& slot, const char* name) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
      std::fprintf(stderr, "%s: no %s\n", path.c_str(), name);
      complete = false;
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  bind(api.getClientVersion, "getClientVersion");
  bind(api.getClientSettingsWithVersion, "getClientSettingsWithVersion");
  bind(api.unlockDocument, "unlockDocument");
  bind(api.getUserCapabilities, "getUserCapabilities");
  bind(api.genericRestCall, "genericRestCall");
  bind(api.getQIXCloudRestAPIStatus, "getQIXCloudRestAPIStatus");
  bind(api.getClientSettings, "getClientSettings");
  bind(api.registerDocument, "registerDocument");
  bind(api.authenticate, "authenticate");
  bind(api.refreshToken, "refreshToken");
  bind(api.freeRestCallData, "freeRestCallData");
  bind(api.setConfiguration, "setConfiguration");
  bind(api.initZULRestClient, "initZULRestClient");
  bind(api.deinitZULRestClient, "deinitZULRestClient");
  return complete;
}

// Every request export over plain HTTP three ways, interleaved in one process: the library,
// its copy built without the library's own wiping of its buffers (`--unwiped-library`,
// bench/no_wipe.cpp), and raw libcurl. libcurl keeps the linked library's wiping memory
// functions (main() initialised it first), so all three free libcurl's blocks alike: the
// copy's difference is the library's own wiping alone.
void runUnwiped(const Options& options) {
  static Exports unwiped;  // the cases hold on to it
#if defined(VQX_BENCH_UNWIPED)
  const std::string copy = options.get("unwiped-library", VQX_BENCH_UNWIPED);
#else
  const std::string copy = options.get("unwiped-library");
#endif
  if (!loadLibraryCopy(copy, unwiped)) std::exit(1);
  unwiped.setConfiguration(options.get("ca").c_str(), nullptr, nullptr, nullptr, 0);
  if (unwiped.initZULRestClient() != VQX_OK) {
    std::fprintf(stderr, "the copy's initZULRestClient failed\n");
    std::exit(1);
  }
  Caller caller, copyCaller;
  caller.storedBlob = copyCaller.storedBlob = options.get("blob");
  std::vector<Case> cases, copies;
  for (const Case& c : buildCases(caller, options)) {
    if (c.scheme == "http") cases.push_back(c);
  }
  for (const Case& c : buildCases(copyCaller, options, unwiped)) {
    if (c.scheme == "http") copies.push_back(c);
  }
  const int rounds = static_cast<int>(options.number("rounds", 15));
  const int batchSize = static_cast<int>(options.number("batch", 20));
  struct Series {
    std::vector<double> cpu[3], ratio[2];  // library, copy, raw; library / raw, copy / raw
    int failures = 0;
  };
  std::vector<Series> series(cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    runLibrary(cases[k], 1);
    runLibrary(copies[k], 1);
    runRaw(cases[k], 1);
  }
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "\r  round %d of %d", round + 1, rounds);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      Batch batch[3];
      // Each side goes first, second and last in turn.
      for (int turn = 0; turn < 3; ++turn) {
        const int side = (turn + round) % 3;
        batch[side] = side == 0   ? runLibrary(cases[k], batchSize)
                      : side == 1 ? runLibrary(copies[k], batchSize)
                                  : runRaw(cases[k], batchSize);
      }
      Series& s = series[k];
      for (int side = 0; side < 3; ++side) {
        s.cpu[side].push_back(batch[side].cpu / batchSize);
        s.failures += batch[side].failures;
      }
      s.ratio[0].push_back(batch[0].cpu / batch[2].cpu);
      s.ratio[1].push_back(batch[1].cpu / batch[2].cpu);
    }
  }
  std::fprintf(stderr, "\n");
  unwiped.deinitZULRestClient();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Series& s = series[k];
    std::printf("unwiped\t%s\t%s\t%.1f\t%.1f\t%.1f\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%d\t%d\n",
                cases[k].call.c_str(), cases[k].scheme.c_str(), quantile(s.cpu[0], 0.5) * 1e6,
                quantile(s.cpu[1], 0.5) * 1e6, quantile(s.cpu[2], 0.5) * 1e6,
                quantile(s.ratio[0], 0.5), quantile(s.ratio[0], 0.25), quantile(s.ratio[0], 0.75),
                quantile(s.ratio[1], 0.5), quantile(s.ratio[1], 0.25), quantile(s.ratio[1], 0.75),
                s.failures, rounds * batchSize);
  }
}

// The floor below the no-reuse rule: each request export against raw libcurl on one easy
// handle kept for all of the case's requests (its connection, over HTTPS its TLS connection,
// stays open), interleaved batches; a ratio to keep the rule's cost in view.
void runReuseFloor(const Options& options) {
  Caller caller;
  caller.storedBlob = options.get("blob");
  const std::vector<Case> cases = buildCases(caller, options);
  const int rounds = static_cast<int>(options.number("rounds", 10));
  const int batchSize = static_cast<int>(options.number("batch", 20));
  std::vector<std::unique_ptr<RawReusedHandle>> handles;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    handles.push_back(std::make_unique<RawReusedHandle>());
  }
  const auto runReused = [&](std::size_t k, int count) {
    std::string answer;
    const long expected = cases[k].call == "registerDocument" ? 204 : 200;
    return measure(count, [&] { return handles[k]->run(cases[k].raw, answer) == expected; });
  };
  std::vector<std::vector<double>> libraryCpu(cases.size()), reusedCpu(cases.size()),
      ratio(cases.size());
  std::vector<int> failures(cases.size(), 0);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    runLibrary(cases[k], 1);
    runReused(k, 1);  // opens the connection the later requests reuse
  }
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "\r  round %d of %d", round + 1, rounds);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      Batch library, reused;
      if (round % 2 == 0) {
        library = runLibrary(cases[k], batchSize);
        reused = runReused(k, batchSize);
      } else {
        reused = runReused(k, batchSize);
        library = runLibrary(cases[k], batchSize);
      }
      libraryCpu[k].push_back(library.cpu / batchSize);
      reusedCpu[k].push_back(reused.cpu / batchSize);
      ratio[k].push_back(library.cpu / reused.cpu);
      failures[k] += library.failures + reused.failures;
    }
  }
  std::fprintf(stderr, "\n");
  for (std::size_t k = 0; k < cases.size(); ++k) {
    std::printf("reuse-floor\t%s\t%s\t%.1f\t%.1f\t%.4f\t%.4f\t%.4f\t%d\t%d\n",
                cases[k].call.c_str(), cases[k].scheme.c_str(), quantile(libraryCpu[k], 0.5) * 1e6,
                quantile(reusedCpu[k], 0.5) * 1e6, quantile(ratio[k], 0.5),
                quantile(ratio[k], 0.25), quantile(ratio[k], 0.75), failures[k],
                rounds * batchSize);
  }
}

struct Throughput {
  double callsPerSecond = 0;
  double coresBusy = 0;  // CPU time of the whole client process over wall time
  long failures = 0;
};

// `threads` threads call `work` until the time is up (or each reaches its cap).
Throughput measureThreads(int threads, double seconds, const std::function<bool()>& work) {
  constexpr long kCapPerThread = 100000;
  std::atomic<bool> go{false};
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::vector<std::thread> pool;
  const auto limit =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point start;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      const auto deadline = start + limit;
      long local = 0;
      long localFailures = 0;
      while (local < kCapPerThread && Clock::now() < deadline) {
        if (work()) {
          ++local;
        } else {
          ++localFailures;
        }
      }
      done += local;
      failed += localFailures;
    });
  }
  const double cpuBefore = cpuSeconds();
  start = Clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& thread : pool) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds() - cpuBefore;
  return {static_cast<double>(done.load()) / elapsed, cpu / elapsed, failed.load()};
}

// The library's and raw libcurl's throughput at `threads`, measured one after the other; which
// goes first alternates with the round, so that a drift in the machine's load favours neither.
std::pair<Throughput, Throughput> measurePair(int round, int threads, double seconds,
                                              const std::function<bool()>& library,
                                              const std::function<bool()>& raw) {
  Throughput a, b;
  if (round % 2 == 0) {
    a = measureThreads(threads, seconds, library);
    b = measureThreads(threads, seconds, raw);
  } else {
    b = measureThreads(threads, seconds, raw);
    a = measureThreads(threads, seconds, library);
  }
  return {a, b};
}

std::vector<int> parseThreadCounts(const std::string& text) {
  std::vector<int> counts;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) counts.push_back(std::atoi(item.c_str()));
  return counts;
}

// Routes: "https" direct, "https-proxy" through the proxy, and "http" direct, which shows how
// far the same calls scale without TLS.
void runScaling(const Options& options) {
  const std::string ca = options.get("ca");
  const std::string proxy = options.get("proxy");  // host:port, optional
  const std::vector<int> threadCounts = parseThreadCounts(options.get("threads", "1,2,4,8,16"));
  const double seconds = static_cast<double>(options.number("millis", 1500)) / 1000.0;
  const int rounds = static_cast<int>(options.number("rounds", 3));
  const std::string authorization = authorizationText();
  DocumentInfo document{};
  fillTypicalDocument(document);

  std::string host;
  RawRequest raw;
  raw.post = true;
  raw.body = typicalDocumentJson();
  raw.headerLines = standardLines(authorization);
  raw.caFile = ca;

  auto library = [&] {
    DocumentPermissions permissions{};
    RestErrorInfo error{};
    return unlockDocument(host.c_str(), kCustomerId, kDomainId, authorization.c_str(), &document,
                          &permissions, &error) == VQX_OK;
  };
  auto rawCall = [&raw] {
    std::string answer;
    return runRawRequest(raw, answer) == 200;
  };

  std::vector<std::string> routes = {"https"};
  if (!proxy.empty()) routes.push_back("https-proxy");
  routes.push_back("http");
  const std::string only = "," + options.get("routes") + ",";  // e.g. "https": just those
  for (const std::string& route : routes) {
    if (only != ",," && only.find("," + route + ",") == std::string::npos) continue;
    const bool tls = route != "http";
    host = tls ? options.get("https") : "http://" + options.get("http");
    raw.url = (tls ? "https://" + options.get("https") : host) + kApiPath + "unlockDocument";
    raw.proxyHost.clear();
    raw.proxyPort = 0;
    if (route == "https-proxy") {
      const std::size_t colon = proxy.rfind(':');
      ProxySettings settings{};
      settings.flags = PROXY_ENABLED | PROXY_AUTH_NONE;
      settings.port = std::atoi(proxy.c_str() + colon + 1);
      std::snprintf(settings.host, sizeof settings.host, "%s", proxy.substr(0, colon).c_str());
      if (setProxySettings(&settings) != VQX_OK) {
        std::fprintf(stderr, "setProxySettings refused the proxy\n");
        continue;
      }
      raw.proxyHost = settings.host;
      raw.proxyPort = settings.port;
    }
    struct Point {
      std::vector<double> rate, cores;
      long failures = 0;
    };
    std::map<int, Point> libraryPoints, rawPoints;
    for (int round = 0; round < rounds; ++round) {
      for (int threads : threadCounts) {
        std::fprintf(stderr, "\r  %-11s round %d of %d, %2d threads", route.c_str(), round + 1,
                     rounds, threads);
        const auto [a, b] = measurePair(round, threads, seconds, library, rawCall);
        for (auto [point, result] : {std::pair<Point*, Throughput>{&libraryPoints[threads], a},
                                     std::pair<Point*, Throughput>{&rawPoints[threads], b}}) {
          point->rate.push_back(result.callsPerSecond);
          point->cores.push_back(result.coresBusy);
          point->failures += result.failures;
        }
      }
    }
    std::fprintf(stderr, "\n");
    for (int threads : threadCounts) {
      const Point& a = libraryPoints[threads];
      const Point& b = rawPoints[threads];
      std::printf("scaling\t%s\t%d\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%ld\t%ld\t%.2f\t%.2f\n",
                  route.c_str(), threads, quantile(a.rate, 0.5), quantile(a.rate, 0.0),
                  quantile(a.rate, 1.0), quantile(b.rate, 0.5), quantile(b.rate, 0.0),
                  quantile(b.rate, 1.0), a.failures, b.failures, quantile(a.cores, 0.5),
                  quantile(b.cores, 0.5));
    }
    std::fflush(stdout);
    if (route == "https-proxy") setProxySettings(nullptr);
  }
}

// The CA files of the TLS rows: one certificate, and a real bundle with the same certificate
// appended.
struct CaFile {
  std::string label;
  std::string path;
};

std::vector<CaFile> tlsCaFiles(const Options& options) {
  return {{"1-cert", options.get("ca")}, {"bundle", options.get("bundle")}};
}

// Switches the library to `file` and makes one untimed call: the switch reads the file and
// starts a new session cache, which a process that keeps one CA file pays once.
bool useCaFile(const CaFile& file, const Case& warmUp) {
  setConfiguration(file.path.c_str(), nullptr, nullptr, nullptr, 0);
  return warmUp.library() == VQX_OK;
}

// The status check and unlockDocument over HTTPS with each CA file, library and raw libcurl
// (fresh handle, the file parsed for each request) in interleaved batches. Besides each
// side's time, the per-round ratios the targets name.
void runTls(const Options& options) {
  Caller caller;
  caller.storedBlob = options.get("blob");
  const std::vector<Case> all = buildCases(caller, options);
  std::vector<Case> cases;
  for (const Case& c : all) {
    if (c.scheme == "https" &&
        (c.call == "getQIXCloudRestAPIStatus" || c.call == "unlockDocument")) {
      cases.push_back(c);
    }
  }
  const std::vector<CaFile> files = tlsCaFiles(options);
  const int rounds = static_cast<int>(options.number("rounds", 7));
  const int batchSize = static_cast<int>(options.number("batch", 20));

  struct Cell {
    std::vector<double> libraryCpu, rawCpu, libraryWall, rawWall;
    int failures = 0;
    long calls = 0;
  };
  std::map<std::pair<std::string, std::string>, Cell> cells;                  // (call, file)
  std::map<std::pair<std::string, std::string>, std::vector<double>> ratios;  // (call, name)
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "\r  round %d of %d", round + 1, rounds);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const Case& base = cases[(k + static_cast<std::size_t>(round)) % cases.size()];
      std::map<std::string, Batch> library, raw;
      for (std::size_t f = 0; f < files.size(); ++f) {
        const CaFile& file = files[(f + static_cast<std::size_t>(round)) % files.size()];
        Case c = base;
        c.raw.caFile = file.path;
        Cell& cell = cells[{c.call, file.label}];
        if (!useCaFile(file, c)) ++cell.failures;
        if (round % 2 == 0) {
          library[file.label] = runLibrary(c, batchSize);
          raw[file.label] = runRaw(c, batchSize);
        } else {
          raw[file.label] = runRaw(c, batchSize);
          library[file.label] = runLibrary(c, batchSize);
        }
        cell.libraryCpu.push_back(library[file.label].cpu / batchSize);
        cell.rawCpu.push_back(raw[file.label].cpu / batchSize);
        cell.libraryWall.push_back(library[file.label].wall / batchSize);
        cell.rawWall.push_back(raw[file.label].wall / batchSize);
        cell.failures += library[file.label].failures + raw[file.label].failures;
        cell.calls += batchSize;
      }
      auto& r = ratios;
      r[{base.call, "library-bundle/library-1-cert"}].push_back(library["bundle"].cpu /
                                                                library["1-cert"].cpu);
      r[{base.call, "library-1-cert/raw-1-cert"}].push_back(library["1-cert"].cpu /
                                                            raw["1-cert"].cpu);
      r[{base.call, "library-bundle/raw-bundle"}].push_back(library["bundle"].cpu /
                                                            raw["bundle"].cpu);
    }
  }
  std::fprintf(stderr, "\n");
  for (const auto& [key, cell] : cells) {
    std::printf("tls\t%s\t%s\t%.1f\t%.1f\t%.1f\t%.1f\t%d\t%ld\n", key.first.c_str(),
                key.second.c_str(), quantile(cell.libraryCpu, 0.5) * 1e6,
                quantile(cell.rawCpu, 0.5) * 1e6, quantile(cell.libraryWall, 0.5) * 1e6,
                quantile(cell.rawWall, 0.5) * 1e6, cell.failures, cell.calls);
  }
  for (const auto& [key, values] : ratios) {
    std::printf("tls-ratio\t%s\t%s\t%.4f\t%.4f\t%.4f\n", key.first.c_str(), key.second.c_str(),
                quantile(values, 0.5), quantile(values, 0.25), quantile(values, 0.75));
  }
  std::fflush(stdout);
}

// unlockDocument throughput with N threads: the library with either CA file against raw
// libcurl with either, interleaved by round.
void runTlsScaling(const Options& options) {
  const std::vector<int> threadCounts = parseThreadCounts(options.get("threads", "1,8,15"));
  const double seconds = static_cast<double>(options.number("millis", 1500)) / 1000.0;
  const int rounds = static_cast<int>(options.number("rounds", 3));
  const std::string authorization = authorizationText();
  const std::string host = options.get("https");
  DocumentInfo document{};
  fillTypicalDocument(document);
  auto library = [&] {
    DocumentPermissions permissions{};
    RestErrorInfo error{};
    return unlockDocument(host.c_str(), kCustomerId, kDomainId, authorization.c_str(), &document,
                          &permissions, &error) == VQX_OK;
  };
  Case warmUp;
  warmUp.library = [&] { return library() ? VQX_OK : VQX_E_TRANSFER; };
  const std::vector<CaFile> files = tlsCaFiles(options);
  std::map<std::pair<std::string, int>, std::vector<double>> rate, cores;  // (side, threads)
  std::map<std::pair<std::string, int>, long> failures;
  for (int round = 0; round < rounds; ++round) {
    for (int threads : threadCounts) {
      for (std::size_t f = 0; f < files.size(); ++f) {
        const CaFile& file = files[(f + static_cast<std::size_t>(round)) % files.size()];
        RawRequest raw;
        raw.url = "https://" + host + kApiPath + "unlockDocument";
        raw.post = true;
        raw.body = typicalDocumentJson();
        raw.headerLines = standardLines(authorization);
        raw.caFile = file.path;
        auto rawCall = [&raw] {
          std::string answer;
          return runRawRequest(raw, answer) == 200;
        };
        std::fprintf(stderr, "\r  round %d of %d, %2d threads, %-6s", round + 1, rounds, threads,
                     file.label.c_str());
        const std::string librarySide = "library-" + file.label;
        const std::string rawSide = "raw-" + file.label;
        if (!useCaFile(file, warmUp)) ++failures[{librarySide, threads}];
        const auto [a, b] = measurePair(round, threads, seconds, library, rawCall);
        for (auto [side, result] : {std::pair<std::string, Throughput>{librarySide, a},
                                    std::pair<std::string, Throughput>{rawSide, b}}) {
          rate[{side, threads}].push_back(result.callsPerSecond);
          cores[{side, threads}].push_back(result.coresBusy);
          failures[{side, threads}] += result.failures;
        }
      }
    }
  }
  std::fprintf(stderr, "\n");
  for (const auto& [key, values] : rate) {
    std::printf("tls-scaling\t%s\t%d\t%.1f\t%.1f\t%.1f\t%.2f\t%ld\n", key.first.c_str(), key.second,
                quantile(values, 0.5), quantile(values, 0.0), quantile(values, 1.0),
                quantile(cores[key], 0.5), failures[key]);
  }
  std::fflush(stdout);
}

// A route of the round-trip table: direct to the delay relay in front of nginx, or to nginx
// through the relay in front of a proxy. `floor` is what a fresh connection with a resumed
// TLS session cannot avoid beyond TCP, in round trips: TLS 1 + HTTP 1, plus the CONNECT
// through a proxy, plus the NTLM challenge before it.
struct Route {
  std::string name;
  Endpoint endpoint;
  int proxyPort = 0;  // the relay in front of the proxy; 0: direct
  int32_t scheme = 0;
  unsigned long rawAuth = 0;
  std::string user, password;
  int floor = 2;
};

std::vector<Route> roundTripRoutes(const Options& options) {
  std::vector<Route> routes;
  const std::string direct = "127.0.0.1:" + options.get("relay-https");
  routes.push_back({"direct", {"https", direct, "https://" + direct}, 0, 0, 0, "", "", 2});
  const Endpoint server{"https", options.get("https"), "https://" + options.get("https")};
  if (!options.get("relay-basic").empty()) {
    routes.push_back({"squid Basic", server, std::atoi(options.get("relay-basic").c_str()),
                      PROXY_AUTH_BASIC, CURLAUTH_BASIC, options.get("basic-user"),
                      options.get("basic-password"), 3});
  }
  if (!options.get("relay-ntlm").empty()) {
    routes.push_back({"NTLM proxy", server, std::atoi(options.get("relay-ntlm").c_str()),
                      PROXY_AUTH_NTLM, CURLAUTH_NTLM, options.get("ntlm-user"),
                      options.get("ntlm-password"), 4});
  }
  return routes;
}

bool useRoute(const Route& route) {
  if (route.proxyPort == 0) return setProxySettings(nullptr) == VQX_OK;
  ProxySettings proxy{};
  proxy.flags = PROXY_ENABLED | route.scheme;
  proxy.port = route.proxyPort;
  std::snprintf(proxy.host, sizeof proxy.host, "127.0.0.1");
  std::snprintf(proxy.user, sizeof proxy.user, "%s", route.user.c_str());
  std::snprintf(proxy.password, sizeof proxy.password, "%s", route.password.c_str());
  const bool set = setProxySettings(&proxy) == VQX_OK;
  std::memset(&proxy, 0, sizeof proxy);
  return set;
}

// Wall time per call in round trips of the relay (two delays), for each call kind and route,
// library and raw libcurl with the best it can keep (shared CA store, TLS sessions and names)
// one call at a time, alternating which side goes first.
void runRoundTrips(const Options& options) {
  Caller caller;
  caller.storedBlob = options.get("blob");
  const double roundTrip = 2.0 * static_cast<double>(options.number("delay-ms", 20)) / 1000.0;
  const int calls = static_cast<int>(options.number("calls", 15));
  for (const Route& route : roundTripRoutes(options)) {
    std::vector<Case> cases = roundTripCases(caller, route.endpoint, options.get("ca"));
    std::shared_ptr<RawShare> shared = RawShare::create(options.get("ca"));
    for (Case& c : cases) {
      c.raw.shared = shared;
      if (route.proxyPort != 0) {
        c.raw.proxyHost = "127.0.0.1";
        c.raw.proxyPort = route.proxyPort;
        c.raw.proxyAuth = route.rawAuth;
        c.raw.proxyCredentials = route.user + ":" + route.password;
      }
    }
    if (!useRoute(route)) std::fprintf(stderr, "setProxySettings refused %s\n", route.name.c_str());
    struct Side {
      std::vector<double> trips, cpu;
      int failures = 0;
    };
    std::vector<Side> library(cases.size()), raw(cases.size());
    // Untimed: the first call of a route makes the full handshake that later calls resume.
    for (const Case& c : cases) {
      runLibrary(c, 1);
      runRaw(c, 1);
    }
    for (int i = 0; i < calls; ++i) {
      std::fprintf(stderr, "\r  %-12s call %d of %d", route.name.c_str(), i + 1, calls);
      for (std::size_t k = 0; k < cases.size(); ++k) {
        for (int turn = 0; turn < 2; ++turn) {
          const bool libraryTurn = (turn == 0) == (i % 2 == 0);
          const Batch batch = libraryTurn ? runLibrary(cases[k], 1) : runRaw(cases[k], 1);
          Side& side = libraryTurn ? library[k] : raw[k];
          side.trips.push_back(batch.wall / roundTrip);
          side.cpu.push_back(batch.cpu);
          side.failures += batch.failures;
        }
      }
    }
    std::fprintf(stderr, "\n");
    for (std::size_t k = 0; k < cases.size(); ++k) {
      for (const auto& [name, side] : {std::pair<const char*, const Side*>{"library", &library[k]},
                                       std::pair<const char*, const Side*>{"raw", &raw[k]}}) {
        std::printf("rtt\t%s\t%s\t%s\t%d\t%.3f\t%.3f\t%.3f\t%.1f\t%.1f\t%d\t%zu\n",
                    route.name.c_str(), cases[k].call.c_str(), name, route.floor,
                    quantile(side->trips, 0.5), quantile(side->trips, 0.25),
                    quantile(side->trips, 0.75), quantile(side->trips, 0.5) * roundTrip * 1e3,
                    quantile(side->cpu, 0.5) * 1e6, side->failures, side->trips.size());
      }
    }
    std::fflush(stdout);
  }
  setProxySettings(nullptr);
  std::printf("rtt-delay\t%.1f\n", roundTrip * 1e3);
}

// Client CPU per call of the round-trip table's calls, direct to nginx without delay: the
// library against raw libcurl with the same shared CA store, TLS sessions and names, in
// interleaved batches.
void runSharedFloor(const Options& options) {
  Caller caller;
  caller.storedBlob = options.get("blob");
  const Endpoint server{"https", options.get("https"), "https://" + options.get("https")};
  std::vector<Case> cases = roundTripCases(caller, server, options.get("ca"));
  std::shared_ptr<RawShare> shared = RawShare::create(options.get("ca"));
  for (Case& c : cases) c.raw.shared = shared;
  if (!options.get("access-log").empty()) checkSameRequests(cases, options.get("access-log"));
  const int rounds = static_cast<int>(options.number("rounds", 15));
  const int batchSize = static_cast<int>(options.number("batch", 20));
  std::vector<std::vector<double>> libraryCpu(cases.size()), rawCpu(cases.size()),
      ratio(cases.size());
  std::vector<int> failures(cases.size(), 0);
  for (const Case& c : cases) {
    runLibrary(c, 1);
    runRaw(c, 1);
  }
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "\r  round %d of %d", round + 1, rounds);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      Batch library, raw;
      if (round % 2 == 0) {
        library = runLibrary(cases[k], batchSize);
        raw = runRaw(cases[k], batchSize);
      } else {
        raw = runRaw(cases[k], batchSize);
        library = runLibrary(cases[k], batchSize);
      }
      libraryCpu[k].push_back(library.cpu / batchSize);
      rawCpu[k].push_back(raw.cpu / batchSize);
      ratio[k].push_back(library.cpu / raw.cpu);
      failures[k] += library.failures + raw.failures;
    }
  }
  std::fprintf(stderr, "\n");
  for (std::size_t k = 0; k < cases.size(); ++k) {
    std::printf("shared-floor\t%s\t%.1f\t%.1f\t%.4f\t%.4f\t%.4f\t%d\t%d\n", cases[k].call.c_str(),
                quantile(libraryCpu[k], 0.5) * 1e6, quantile(rawCpu[k], 0.5) * 1e6,
                quantile(ratio[k], 0.5), quantile(ratio[k], 0.25), quantile(ratio[k], 0.75),
                failures[k], rounds * batchSize);
  }
}

long statusKilobytes(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::size_t length = std::strlen(field);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length + 1);
  }
  return -1;
}

void runMemory(const Options& options) {
  Caller caller;
  caller.storedBlob = options.get("blob");
  std::vector<Case> all = buildCases(caller, options);
  std::vector<Case> cases;
  for (const Case& c : all) {
    if (c.scheme == "https" && c.primary) cases.push_back(c);
  }
  const long total = options.number("calls", 10000);
  const std::vector<long> marks = {100, total};
  long made = 0;
  long failures = 0;
  for (long mark : marks) {
    for (; made < mark; ++made) {
      if (cases[static_cast<std::size_t>(made) % cases.size()].library() != VQX_OK) ++failures;
      if (made % 500 == 0) std::fprintf(stderr, "\r  %ld calls", made);
    }
    const HeapCounts heap = heapCounts();
    std::printf("memory\t%ld\t%ld\t%ld\t%lld\t%ld\n", mark, statusKilobytes("VmHWM:"),
                statusKilobytes("VmRSS:"),
                static_cast<long long>(heap.allocations) - static_cast<long long>(heap.releases),
                failures);
    std::fflush(stdout);
  }
  std::fprintf(stderr, "\n");
}

// One call of `--case` (status, generic or unlock) to `--url` + `--path` after one ordinary
// call to `--url` + "/bench/warm", with the peak resident size before and after it.
void runHostile(const Options& options) {
  const std::string url = options.get("url");
  const std::string host = url.substr(url.find("://") + 3);
  const std::string which = options.get("case");
  {
    // libcurl's and OpenSSL's lazy state first, with an ordinary answer.
    const char* lines[] = {nullptr};
    int32_t status = 0;
    char* body = nullptr;
    genericRestCall("GET", (url + "/bench/warm").c_str(), lines, "", &status, &body);
    freeRestCallData(body);
  }
  RestErrorInfo info{};
  const long before = statusKilobytes("VmHWM:");
  const double started = wallSeconds();
  int result = 0;
  std::memset(&info, 0, sizeof info);
  if (which == "generic") {
    const char* lines[] = {nullptr};
    int32_t status = 0;
    char* body = nullptr;
    result = genericRestCall("GET", (url + options.get("path")).c_str(), lines, "", &status, &body);
    info.status = status;
    freeRestCallData(body);
  } else if (which == "unlock") {
    DocumentInfo document;
    fillTypicalDocument(document);
    DocumentPermissions permissions{};
    result = unlockDocument(host.c_str(), kCustomerId, kDomainId, "Bearer bench-token", &document,
                            &permissions, &info);
  } else {
    result = getQIXCloudRestAPIStatus(host.c_str(), &info);
  }
  const double elapsed = wallSeconds() - started;
  std::printf("hostile\t%s\t%d\t%d\t%.0f\t%ld\t%ld\n", options.get("label", which).c_str(), result,
              info.status, elapsed * 1000.0, before, statusKilobytes("VmHWM:"));
}

void runCallgrind(const Options& options) {
  Caller caller;
  caller.storedBlob = options.get("blob");
  const std::vector<Case> cases = buildCases(caller, options);
  const int count = static_cast<int>(options.number("batch", 10));
  for (const Case& c : cases) {
    runLibrary(c, 1);
    runRaw(c, 1);
#if defined(VQX_BENCH_CALLGRIND)
    // Named texts: the client request reads the text after the statement that passes it.
    const std::string libraryName = "library " + c.call + " " + c.scheme;
    const std::string rawName = "raw " + c.call + " " + c.scheme;
    CALLGRIND_ZERO_STATS;
    runLibrary(c, count);
    CALLGRIND_DUMP_STATS_AT(libraryName.c_str());
    runRaw(c, count);
    CALLGRIND_DUMP_STATS_AT(rawName.c_str());
#else
    (void)count;
#endif
  }
  // The TLS rows' two calls with the real bundle, as the scheme "https-bundle".
  if (options.get("bundle").empty()) return;
  const CaFile bundle{"bundle", options.get("bundle")};
  for (const Case& base : cases) {
    if (base.scheme != "https" ||
        (base.call != "getQIXCloudRestAPIStatus" && base.call != "unlockDocument")) {
      continue;
    }
    Case c = base;
    c.raw.caFile = bundle.path;
    useCaFile(bundle, c);
    runRaw(c, 1);
#if defined(VQX_BENCH_CALLGRIND)
    const std::string libraryName = "library " + c.call + " https-bundle";
    const std::string rawName = "raw " + c.call + " https-bundle";
    CALLGRIND_ZERO_STATS;
    runLibrary(c, count);
    CALLGRIND_DUMP_STATS_AT(libraryName.c_str());
    runRaw(c, count);
    CALLGRIND_DUMP_STATS_AT(rawName.c_str());
#endif
  }
}

}  // namespace
}  // namespace vqxbench

int main(int argc, char** argv) {
  using namespace vqxbench;
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: %s calls|scaling|memory|callgrind|tls|tls-scaling|hostile|wiping|round-trips|"
        "shared-floor|unwiped|reuse-floor --https "
        "ADDR:PORT --http ADDR:PORT --ca FILE [--bundle FILE] [--blob TEXT] "
        "[--proxy ADDR:PORT] [--access-log FILE] "
        "[--rounds N] [--batch N] [--threads 1,2,...] [--millis N] [--routes https,...] "
        "[--calls N] [--url URL --case status|generic|unlock --path PATH] "
        "[--libcurl-first 1] [--unwiped-library FILE] [--relay-https PORT --delay-ms MS "
        "[--relay-basic PORT "
        "--basic-user U --basic-password P] [--relay-ntlm PORT --ntlm-user U "
        "--ntlm-password P]]\n",
        argv[0]);
    return 2;
  }
  Options options;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) == 0) options.values[argv[i] + 2] = argv[i + 1];
  }
  const std::string mode = argv[1];
  setConfiguration(options.get("ca").c_str(), nullptr, nullptr, nullptr, 0);
  // --libcurl-first 1: libcurl is initialised before the library, so it keeps its own memory
  // functions and its blocks are freed unwiped: the wiping's share of a call, by difference.
  if (options.number("libcurl-first", 0) != 0 && curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    std::fprintf(stderr, "curl_global_init failed\n");
    return 1;
  }
  if (initZULRestClient() != VQX_OK) {
    std::fprintf(stderr, "initZULRestClient failed\n");
    return 1;
  }
  // Only the single-threaded runs count heap blocks.
  setHeapCounting(mode == "calls" || mode == "memory");
  if (mode == "calls") {
    runCalls(options);
  } else if (mode == "scaling") {
    runScaling(options);
  } else if (mode == "memory") {
    runMemory(options);
  } else if (mode == "callgrind") {
    runCallgrind(options);
  } else if (mode == "tls") {
    runTls(options);
  } else if (mode == "tls-scaling") {
    runTlsScaling(options);
  } else if (mode == "hostile") {
    runHostile(options);
  } else if (mode == "wiping") {
    runWiping(options);
  } else if (mode == "round-trips") {
    runRoundTrips(options);
  } else if (mode == "shared-floor") {
    runSharedFloor(options);
  } else if (mode == "unwiped") {
    runUnwiped(options);
  } else if (mode == "reuse-floor") {
    runReuseFloor(options);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  deinitZULRestClient();
  return 0;
}
