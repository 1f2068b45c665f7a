// Load: 64 threads make a call of every sending export of the table at once against the test
// service while another thread keeps changing the proxy settings; every call must get its own
// answer and carry its own "x-tolm-session-id". Then a soak of many calls in one process, reporting
// resident memory (figures only: memory and speed are a benchmark's business, not a test's).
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

// The rows the load runs: every export that sends (each call at a path of its own), and
// beside them those that send nothing but hand back what names the call.
std::vector<const vqxtest::ExportRow*> rows(bool sending) {
  std::vector<const vqxtest::ExportRow*> chosen;
  for (const vqxtest::ExportRow& row : vqxtest::exportTable()) {
    if (row.sends ? sending : !sending && row.named != nullptr) chosen.push_back(&row);
  }
  return chosen;
}
const std::vector<const vqxtest::ExportRow*>& sendingRows() {
  static const std::vector<const vqxtest::ExportRow*> chosen = rows(true);
  return chosen;
}
const std::vector<const vqxtest::ExportRow*>& localRows() {
  static const std::vector<const vqxtest::ExportRow*> chosen = rows(false);
  return chosen;
}

// A call's name: its export, thread and round (or soak transport).
std::string callName(const vqxtest::ExportRow& row, const std::string& suffix) {
  return std::string(row.name) + "-" + suffix;
}

// A failure is an error body whose message is the call's name.
Answer failureFor(const std::string& id) {
  return vqxtest::json(409, "{\"code\":409,\"status\":409,\"message\":\"" + id + "\"}");
}

Answer answerFor(const vqxtest::ExportRow& row, const std::string& id, bool fail) {
  return fail ? failureFor(id) : row.answer(id);
}

struct Outcome {
  const vqxtest::ExportRow* row;
  std::string id;
  bool failed;
  std::string target;     // the path the service must have seen
  std::string requestId;  // what the error record got, for failures
  std::string problem;    // empty when the call got its own answer
};

// Runs one call of `row` named `id` under the prefix `id` on `origin` ("https://localhost:port").
Outcome runCall(const vqxtest::ExportRow& row, const std::string& origin, const std::string& id,
                bool fail) {
  Outcome out{&row, id, fail, "/" + id + row.path, "", ""};
  const std::string host = origin + "/" + id;
  vqxtest::ExportRecords records;
  std::strcpy(records.error.requestId, "untouched");
  const int rc = row.run(vqxtest::Call(host.c_str(), id.c_str()), records);
  records.releaseBlocks();
  if ((row.fills & vqxtest::kFillsAnswer) != 0) {
    const Answer expected = answerFor(row, id, fail);
    if (records.answerText.null || expected.body != records.answerText.text ||
        records.httpStatus != expected.status) {
      out.problem = "answer " + std::to_string(records.httpStatus) + " " + records.answerText.text;
    }
  }
  const int expectedRc = fail ? VQX_E_HTTP : VQX_OK;
  const RestErrorInfo& info = records.error;
  if (rc != expectedRc) {
    out.problem += "status " + std::to_string(rc) + " (" + std::to_string(info.status) + " " +
                   info.message + ")";
  } else if (fail && (row.fills & vqxtest::kFillsError) != 0) {
    if (info.status != 409 || std::string(info.apiError.message) != id) {
      out.problem += "error record names " + std::string(info.apiError.message);
    }
    out.requestId = info.requestId;
  } else if (!fail && row.named != nullptr && row.named(records) != id) {
    out.problem += "answer of " + row.named(records);
  }
  if (!out.problem.empty()) out.problem = id + ": " + out.problem;
  return out;
}

// The calls without a network, named `id`, each must hand back its own name.
std::string runLocalCalls(const std::string& id) {
  std::string problems;
  for (const vqxtest::ExportRow* row : localRows()) {
    const std::string name = callName(*row, id);
    vqxtest::ExportRecords records;
    const int rc = row->run(vqxtest::Call(nullptr, name.c_str()), records);
    records.releaseBlocks();
    if (rc != VQX_OK || row->named(records) != name) {
      problems += std::string(row->name) + " " + name + " read " + row->named(records) + "; ";
    }
  }
  return problems;
}

// Keeps switching the proxy until told to stop: to the lab's Basic proxy and back to none, with
// a refused record in between that must leave the settings in force alone.
class ProxySwitcher {
 public:
  // proxy_ is filled before the thread starts, because run() reads it without a lock.
  explicit ProxySwitcher(bool withProxy) : withProxy_(withProxy) {
    if (withProxy_) {
      proxy_ =
          vqxtest::ProxyLab::get().settings(vqxtest::kSquidBasic, PROXY_ENABLED | PROXY_AUTH_BASIC,
                                            vqxtest::kBasicUser, vqxtest::kBasicPassword);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~ProxySwitcher() { stop(); }

  // Can run twice, once from the test and once from the destructor; the second time there is
  // nothing to join. The settings are cleared only after the join, otherwise a last switch could
  // put the proxy back and leave it in force for later tests.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    setProxySettings(nullptr);
  }
  long switches() const { return switches_; }
  // The vector has no lock, so read it only after stop() has joined the thread. The switch count
  // is atomic and has no such limit.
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
          // A refusal is the expected result here, so rc stays VQX_OK for it. Any other answer
          // becomes -1 and is recorded as a problem.
          if (setProxySettings(&refused) != VQX_E_INVALID_ARG) rc = -1;
          break;
        case 2:
          rc = setProxySettings(nullptr);
          break;
      }
      // Keeps the first five messages, so a lasting failure cannot grow the list through millions
      // of switches.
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
      for (const vqxtest::ExportRow* row : sendingRows()) {
        const std::string id =
            callName(*row, "t" + std::to_string(t) + "-r" + std::to_string(round));
        service().script("/" + id + row->path, answerFor(*row, id, round == 1));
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
          // Each thread starts at another export, so that all of them run at the same time.
          const std::vector<const vqxtest::ExportRow*>& sending = sendingRows();
          const std::string suffix = "t" + std::to_string(t) + "-r" + std::to_string(round);
          for (std::size_t k = 0; k < sending.size(); ++k) {
            const vqxtest::ExportRow& row =
                *sending[(k + static_cast<std::size_t>(t)) % sending.size()];
            outcomes[t].push_back(runCall(row, origin, callName(row, suffix), round == 1));
          }
          // The calls without a network run beside them.
          localProblems[t] += runLocalCalls("local-" + suffix);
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
  const std::size_t calls = static_cast<std::size_t>(kThreads) * kRounds * sendingRows().size();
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
    const auto outcome = byTarget.find(path);
    if (outcome == byTarget.end()) {
      ADD_FAILURE() << "request nobody made: " << request.target;
      continue;
    }
    const vqxtest::ExportRow& row = *outcome->second->row;
    if (row.sentName != nullptr) {
      EXPECT_NE(request.body.find(row.sentName(outcome->second->id)), std::string::npos)
          << path << " carried another call's input";
    }
    if (!row.carriesSessionId) {
      EXPECT_FALSE(request.hasHeader("x-tolm-session-id")) << path;
      continue;
    }
    EXPECT_EQ(sessionId.size(), 32u) << path;
    EXPECT_TRUE(sessionIds.insert(sessionId).second) << "session id used twice: " << sessionId;
    // A failed call reports the session id its own request carried.
    if (!outcome->second->requestId.empty()) {
      EXPECT_EQ(outcome->second->requestId, sessionId) << path;
    }
  }
  for (const auto& [target, outcome] : byTarget) {
    EXPECT_EQ(seen[target], 1) << target;
    if (!outcome->row->carriesSessionId && outcome->failed &&
        (outcome->row->fills & vqxtest::kFillsError) != 0) {
      EXPECT_EQ(outcome->requestId, "untouched")
          << target << ": a request without a session id writes no request id";
    }
  }
  const std::size_t proxied = withProxy ? lab.eventCount(vqxtest::kSquidBasic) - proxiedBefore : 0;
  std::printf(
      "[ figures  ] %zu calls from %d threads in %.1f s; %ld proxy switches; %zu proxy "
      "events\n",
      calls, kThreads, seconds, switcher.switches(), proxied);
}

// Reads the VmRSS line that Linux keeps for the process. Where the file or the line is missing the
// result is -1, which the soak prints like any other figure.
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
// Kept in a nested #if because a preprocessor without __has_feature could not parse the call, even
// behind a defined() test in the same condition.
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
  // One path per export and transport, scripted once: the soak is about repetition.
  const std::vector<const vqxtest::ExportRow*>& sending = sendingRows();
  for (const vqxtest::ExportRow* row : sending) {
    for (const char* scheme : {"tls", "plain"}) {
      const std::string id = callName(*row, std::string("soak-") + scheme);
      service().script("/" + id + row->path, answerFor(*row, id, false));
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
      const vqxtest::ExportRow& row = *sending[static_cast<std::size_t>(i) % sending.size()];
      // Every fourth call over TLS, the others over plain HTTP.
      const bool tls = (i / static_cast<int>(sending.size())) % 4 == 0;
      const std::string id = callName(row, tls ? "soak-tls" : "soak-plain");
      const Outcome outcome = runCall(row, tls ? origin : plain, id, false);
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
