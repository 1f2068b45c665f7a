// On Windows the system's proxy is the user's Internet settings, read through WinHTTP, not the
// environment. Configuration scripts run on worker threads of the library's own, one per script
// URL and at most four: a script that loops holds WinHttpGetProxyForUrl without end, and only a
// call that waits for another thread can stop waiting.
#include <windows.h>

#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "platform/system_proxy_source.h"
#include "platform/vqx_winhttp.h"

namespace vqx::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long an answer of a script is kept for its script and URL.
constexpr Clock::duration kAnswerLifetime = std::chrono::minutes(5);
// A script that has run this long is taken as stuck: later calls for it fail at once.
constexpr Clock::duration kStuckAfter = std::chrono::seconds(10);
// Bounds on the lookups waiting for a worker and on the answers kept.
constexpr std::size_t kMaxQueuedJobs = 64;
constexpr std::size_t kMaxKeptAnswers = 1024;
// At most this many scripts have a worker at once (idle ones that are ending aside).
constexpr std::size_t kMaxWorkers = 4;
// An idle worker ends after this long and lets go of the library.
constexpr DWORD kIdleMilliseconds = 60 * 1000;
// The script's download, each step.
constexpr int kDownloadTimeoutMilliseconds = 10 * 1000;

std::string utf8(const wchar_t* text) {
  if (text == nullptr || text[0] == L'\0') return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 1) return std::wstring();
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], size);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

// Frees WinHTTP's strings whatever happens to the copies made of them.
struct GlobalStrings {
  LPWSTR* strings[3] = {};
  ~GlobalStrings() {
    for (LPWSTR* text : strings) {
      if (text != nullptr && *text != nullptr) GlobalFree(*text);
    }
  }
};

struct Job {
  std::string scriptUrl;  // empty: automatic detection
  std::string url;
  std::string key;  // in Workers::jobs
  bool done = false;
  ScriptAnswer answer;
  Clock::time_point finished{};
};

// The worker of one script: a script that never ends holds its own worker alone.
struct ScriptWorker {
  std::string scriptUrl;
  std::deque<std::shared_ptr<Job>> queue;
  std::shared_ptr<Job> running;
  Clock::time_point runningSince{};
  HMODULE module = nullptr;  // the worker's reference to the library
  bool stopping = false;
};

struct Workers {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
  // Every job by script and URL: queued, running, or done and kept.
  std::map<std::string, std::shared_ptr<Job>> jobs;
  // By script URL; a worker removes itself when it ends.
  std::map<std::string, std::unique_ptr<ScriptWorker>> byScript;
};

// Destroyed when the library unloads, which cannot happen while a worker runs: each worker
// holds a reference to the library until its last instruction.
Workers g_workers;

class Locked {
 public:
  Locked() { AcquireSRWLockExclusive(&g_workers.lock); }
  ~Locked() { ReleaseSRWLockExclusive(&g_workers.lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

std::string jobKey(const std::string& scriptUrl, const std::string& url) {
  return scriptUrl + '\n' + url;
}

std::string describeError(const std::string& script, DWORD error) {
  switch (error) {
    case kVqxWinHttpErrorUnableToDownloadScript:
      return "the configuration script " + script + " could not be downloaded";
    case kVqxWinHttpErrorBadAutoProxyScript:
      return "the configuration script " + script + " failed to run";
    case kVqxWinHttpErrorTimeout:
      return "the configuration script " + script + " timed out while downloading";
    default:
      return "the configuration script " + script + " failed to load or run (error " +
             std::to_string(error) + ")";
  }
}

// One lookup, on a worker's thread.
ScriptAnswer runScript(VqxInternetHandle session, const Job& job) {
  ScriptAnswer answer;
  const std::string name = job.scriptUrl.empty() ? "found by automatic detection" : job.scriptUrl;
  if (session == nullptr) {
    answer.failure = "WinHTTP could not be opened to run the configuration script " + name;
    return answer;
  }
  const std::wstring url = wide(job.url);
  const std::wstring script = wide(job.scriptUrl);
  VqxWinHttpAutoProxyOptions options{};
  if (job.scriptUrl.empty()) {
    options.flags = kVqxWinHttpAutoProxyAutoDetect;
    options.autoDetectFlags = kVqxWinHttpAutoDetectDhcp | kVqxWinHttpAutoDetectDnsA;
  } else {
    options.flags = kVqxWinHttpAutoProxyConfigUrl;
    options.autoConfigUrl = script.c_str();
  }
  options.autoLogonIfChallenged = TRUE;
  VqxWinHttpProxyInfo info{};
  GlobalStrings strings;
  strings.strings[0] = &info.proxy;
  strings.strings[1] = &info.proxyBypass;
  if (!WinHttpGetProxyForUrl(session, url.c_str(), &options, &info)) {
    const DWORD error = GetLastError();
    if (job.scriptUrl.empty() && error == kVqxWinHttpErrorAutodetectionFailed) {
      answer.outcome = ScriptAnswer::Outcome::kNotFound;
      return answer;
    }
    answer.failure = describeError(name, error);
    return answer;
  }
  answer.proxy = utf8(info.proxy);
  if (info.accessType == kVqxWinHttpAccessNoProxy || answer.proxy.empty()) {
    answer.outcome = ScriptAnswer::Outcome::kDirect;
    answer.proxy.clear();
  } else {
    answer.outcome = ScriptAnswer::Outcome::kProxy;
  }
  return answer;
}

void pruneKept(Clock::time_point now) {
  for (auto it = g_workers.jobs.begin(); it != g_workers.jobs.end();) {
    const Job& job = *it->second;
    if (job.done &&
        (now - job.finished > kAnswerLifetime || g_workers.jobs.size() > kMaxKeptAnswers)) {
      it = g_workers.jobs.erase(it);
    } else {
      ++it;
    }
  }
}

DWORD WINAPI workerMain(void* parameter) {
  ScriptWorker& worker = *static_cast<ScriptWorker*>(parameter);
  VqxInternetHandle session =
      WinHttpOpen(L"VantQixRestClient", kVqxWinHttpAccessNoProxy, nullptr, nullptr, 0);
  if (session != nullptr) {
    WinHttpSetTimeouts(session, kDownloadTimeoutMilliseconds, kDownloadTimeoutMilliseconds,
                       kDownloadTimeoutMilliseconds, kDownloadTimeoutMilliseconds);
  }
  AcquireSRWLockExclusive(&g_workers.lock);
  for (;;) {
    if (worker.queue.empty()) {
      if (worker.stopping) break;
      if (!SleepConditionVariableSRW(&g_workers.changed, &g_workers.lock, kIdleMilliseconds, 0) &&
          worker.queue.empty()) {
        break;
      }
      continue;
    }
    std::shared_ptr<Job> job = std::move(worker.queue.front());
    worker.queue.pop_front();
    worker.running = job;
    worker.runningSince = Clock::now();
    ReleaseSRWLockExclusive(&g_workers.lock);
    ScriptAnswer answer;
    try {
      answer = runScript(session, *job);
    } catch (...) {
      // Out of memory: a failure without a text (the caller names the script).
      answer = ScriptAnswer();
    }
    AcquireSRWLockExclusive(&g_workers.lock);
    job->answer = std::move(answer);
    job->done = true;
    job->finished = Clock::now();
    worker.running.reset();
    // Only what the script named is kept: a failure is tried again by the next call.
    const bool keep = job->answer.outcome == ScriptAnswer::Outcome::kProxy ||
                      job->answer.outcome == ScriptAnswer::Outcome::kDirect;
    if (!keep) {
      const auto found = g_workers.jobs.find(job->key);
      if (found != g_workers.jobs.end() && found->second == job) g_workers.jobs.erase(found);
    }
    WakeAllConditionVariable(&g_workers.changed);
  }
  const HMODULE module = worker.module;
  std::string scriptUrl;
  scriptUrl.swap(worker.scriptUrl);     // no allocation: nothing on this thread may throw
  g_workers.byScript.erase(scriptUrl);  // `worker` is gone from here on
  WakeAllConditionVariable(&g_workers.changed);
  ReleaseSRWLockExclusive(&g_workers.lock);
  if (session != nullptr) WinHttpCloseHandle(session);
  // The worker's reference to the library goes last: the library may unload here.
  FreeLibraryAndExitThread(module, 0);
}

// Under the lock: the running worker of `scriptUrl`, started when there is none. Null when as
// many scripts as the bound allows are running, or no thread could be started.
ScriptWorker* workerFor(const std::string& scriptUrl) {
  const auto found = g_workers.byScript.find(scriptUrl);
  if (found != g_workers.byScript.end()) return found->second.get();
  // At the bound, an idle worker of another script makes room: it ends at once.
  // Counted: every worker with work (a stuck one too, stopping or not) and every idle one that
  // is not ending.
  std::size_t staying = 0;
  ScriptWorker* idle = nullptr;
  for (const auto& entry : g_workers.byScript) {
    ScriptWorker& worker = *entry.second;
    const bool idleNow = worker.running == nullptr && worker.queue.empty();
    if (idleNow && worker.stopping) continue;
    ++staying;
    if (idleNow) idle = &worker;
  }
  if (staying >= kMaxWorkers) {
    if (idle == nullptr) return nullptr;
    idle->stopping = true;
    WakeAllConditionVariable(&g_workers.changed);
  }
  auto worker = std::make_unique<ScriptWorker>();
  worker->scriptUrl = scriptUrl;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&workerMain), &worker->module)) {
    return nullptr;
  }
  ScriptWorker* const raw = worker.get();
  try {
    g_workers.byScript.emplace(scriptUrl, std::move(worker));
  } catch (...) {
    FreeLibrary(raw->module);
    throw;
  }
  HANDLE thread = CreateThread(nullptr, 0, &workerMain, raw, 0, nullptr);
  if (thread == nullptr) {
    FreeLibrary(raw->module);
    g_workers.byScript.erase(scriptUrl);
    return nullptr;
  }
  CloseHandle(thread);
  return raw;
}

ScriptAnswer timedOut(const std::string& name, const char* why) {
  ScriptAnswer answer;
  answer.outcome = ScriptAnswer::Outcome::kTimedOut;
  answer.failure = "the configuration script " + name + why;
  return answer;
}

}  // namespace

bool proxyFromEnvironmentVariables() noexcept {
  return false;
}

bool readInternetSettings(InternetSettings& out) {
  out = InternetSettings();
  VqxWinHttpUserProxyConfig config{};
  GlobalStrings strings;
  strings.strings[0] = &config.autoConfigUrl;
  strings.strings[1] = &config.proxy;
  strings.strings[2] = &config.proxyBypass;
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return false;
  out.autoDetect = config.autoDetect != FALSE;
  out.scriptUrl = utf8(config.autoConfigUrl);
  out.proxy = utf8(config.proxy);
  out.bypass = utf8(config.proxyBypass);
  return true;
}

ScriptAnswer proxyFromScript(const std::string& scriptUrl, const std::string& url,
                             Clock::duration wait) {
  const std::string name = scriptUrl.empty() ? "found by automatic detection" : scriptUrl;
  const std::string key = jobKey(scriptUrl, url);
  const Clock::time_point start = Clock::now();
  Locked locked;
  pruneKept(start);
  std::shared_ptr<Job> job;
  const auto found = g_workers.jobs.find(key);
  if (found != g_workers.jobs.end() && found->second->done) return found->second->answer;
  const auto known = g_workers.byScript.find(scriptUrl);
  if (known != g_workers.byScript.end()) {
    const ScriptWorker& worker = *known->second;
    if (worker.running != nullptr && start - worker.runningSince > kStuckAfter) {
      return timedOut(name, " has been running without an answer for more than 10 s");
    }
  }
  if (found != g_workers.jobs.end()) {
    job = found->second;
  } else {
    if (known != g_workers.byScript.end() && known->second->queue.size() >= kMaxQueuedJobs) {
      return timedOut(name, " has too many lookups waiting for it");
    }
    ScriptWorker* const worker = workerFor(scriptUrl);
    if (worker == nullptr) {
      ScriptAnswer answer;
      answer.failure = "the configuration script " + name +
                       " cannot run now: too many scripts are running, or no thread could start";
      return answer;
    }
    job = std::make_shared<Job>();
    job->scriptUrl = scriptUrl;
    job->url = url;
    job->key = key;
    g_workers.jobs.emplace(key, job);
    try {
      worker->queue.push_back(job);
    } catch (...) {
      g_workers.jobs.erase(key);
      throw;
    }
    worker->stopping = false;
    WakeAllConditionVariable(&g_workers.changed);
  }
  const bool bounded = wait != Clock::duration::max();
  const Clock::time_point until = bounded ? start + wait : Clock::time_point::max();
  while (!job->done) {
    DWORD milliseconds = INFINITE;
    if (bounded) {
      const Clock::time_point now = Clock::now();
      if (now >= until) return timedOut(name, " gave no answer within the call's time limit");
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      milliseconds =
          left >= static_cast<long long>(INFINITE - 1) ? INFINITE - 1 : static_cast<DWORD>(left);
    }
    SleepConditionVariableSRW(&g_workers.changed, &g_workers.lock, milliseconds, 0);
  }
  return job->answer;
}

void stopProxyScriptWorker() noexcept {
  Locked locked;
  bool idleLeft = false;
  for (auto& entry : g_workers.byScript) {
    entry.second->stopping = true;
    idleLeft = idleLeft || (entry.second->running == nullptr && entry.second->queue.empty());
  }
  WakeAllConditionVariable(&g_workers.changed);
  // Idle workers end at once; they are waited for briefly so that the library can unload in
  // the caller's FreeLibrary. A worker held by a script is not waited for: it ends when the
  // script does.
  const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
  while (idleLeft && Clock::now() < until) {
    SleepConditionVariableSRW(&g_workers.changed, &g_workers.lock, 100, 0);
    idleLeft = false;
    for (const auto& entry : g_workers.byScript) {
      idleLeft = idleLeft || (entry.second->running == nullptr && entry.second->queue.empty());
    }
  }
}

}  // namespace vqx::platform
