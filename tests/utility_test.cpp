// The utility exports: percent-decoding into a caller-owned block, and the stopping of the
// credential-cache server, tried on real processes started under that name.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VantQixRestClient.h"
#include "frame/utility_exports.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace {

// ---------------------------------------------------------------------------------------
// decodeEscapedURL
// ---------------------------------------------------------------------------------------

// Records the size asked for, then allocates for real (or refuses, when told to).
struct AllocationLog : vqx::CallerBlocks {
  std::vector<std::size_t> sizes;
  bool refuse = false;
  char* allocate(std::size_t size) noexcept override {
    sizes.push_back(size);
    return refuse ? nullptr : CallerBlocks::allocate(size);
  }
};

struct DecodeCase {
  const char* text;
  const char* decoded;
};

const DecodeCase kDecodeCases[] = {
    {"a%20b%2Fc", "a b/c"},
    {"%41%62", "Ab"},
    {"%4a%4A", "JJ"},                        // either case of hex digit
    {"100%", "100%"},                        // a percent sign at the end stays
    {"%zz", "%zz"},                          // not followed by hex digits
    {"%4", "%4"},                            // only one digit
    {"%%41", "%A"},                          // the first percent sign stays, the second decodes
    {"a+b", "a+b"},                          // no form decoding: a plus sign is no blank
    {"abc%00def", "abc"},                    // an encoded NUL ends the text
    {"%00", ""},                             // ... even as its first byte
    {"%C3%A9t%c3%a9", "\xC3\xA9t\xC3\xA9"},  // bytes as they are, no charset conversion
    {"plain text", "plain text"},
};

TEST(DecodeEscapedUrl, DecodesIntoABlockOfExactlyTheTextsLength) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.text);
    char* result = nullptr;
    ASSERT_EQ(decodeEscapedURL(c.text, &result), VQX_OK);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, c.decoded);
    freeRestCallData(result);

    // The same through the allocator seam: the block is the decoded text plus its terminator.
    AllocationLog log;
    char* logged = nullptr;
    ASSERT_EQ(vqx::frame::decodeEscapedText(c.text, &logged, log), VQX_OK);
    ASSERT_EQ(log.sizes.size(), 1u);
    EXPECT_EQ(log.sizes[0], std::strlen(c.decoded) + 1);
    EXPECT_STREQ(logged, c.decoded);
    std::free(logged);
  }
}

TEST(DecodeEscapedUrl, RefusesMissingOrEmptyInputAndWritesNothing) {
  char* const untouched = reinterpret_cast<char*>(0x1);  // never dereferenced
  const struct {
    const char* label;
    const char* text;
    bool passResult;
  } cases[] = {
      {"null text", nullptr, true},
      {"empty text", "", true},
      {"null result pointer", "a%20b", false},
      {"both null", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    char* result = untouched;
    EXPECT_EQ(decodeEscapedURL(c.text, c.passResult ? &result : nullptr), VQX_E_INVALID_ARG);
    EXPECT_EQ(result, untouched);
  }
}

TEST(DecodeEscapedUrl, EveryCallHandsOutABlockOfItsOwn) {
  char* first = nullptr;
  char* second = nullptr;
  ASSERT_EQ(decodeEscapedURL("x%2Fy", &first), VQX_OK);
  ASSERT_EQ(decodeEscapedURL("x%2Fy", &second), VQX_OK);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  // Writing into one block must not show in the other.
  first[0] = 'Z';
  EXPECT_STREQ(second, "x/y");
  freeRestCallData(first);
  freeRestCallData(second);
}

TEST(DecodeEscapedUrl, ABlockThatCannotBeAllocatedIsReportedAsNoMemory) {
  AllocationLog log;
  log.refuse = true;
  char* result = reinterpret_cast<char*>(0x1);  // must be overwritten with null
  EXPECT_EQ(vqx::frame::decodeEscapedText("a%20b", &result, log), VQX_E_NO_MEMORY);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(log.sizes.size(), 1u);
}

TEST(FreeRestCallData, IgnoresNull) {
  freeRestCallData(nullptr);
  // And a block of the C runtime's malloc is released by it (the sanitizer build checks this).
  char* block = static_cast<char*>(std::malloc(8));
  ASSERT_NE(block, nullptr);
  freeRestCallData(block);
}

#ifndef _WIN32
// terminateCCApiServer on real processes
// ---------------------------------------------------------------------------------------
//
// (The Windows build's form, Toolhelp under Wine, is tests/windows/terminate_test.sh.)
//
// The call stops processes machine-wide, and tests run as root: a fault in the name check
// would stop every process of the machine. So each scenario runs as PID 1 of a PID namespace
// of its own with its own /proc: the call sees only the processes the scenario started, and
// when the scenario ends the kernel ends whatever it left running.

constexpr auto kStartLimit = std::chrono::seconds(5);
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr auto kPollStep = std::chrono::milliseconds(10);
constexpr int kScenarioLimitMs = 30000;

struct SleeperCase {
  const char* label;
  const char* relativePath;  // below the scenario's folder; the file name is the process name
  bool removeFile;           // delete the executable once it runs
  bool expectStopped;
};

// What the scenario saw of one process after the call.
struct SleeperFate {
  bool started = false;
  bool ended = false;
  int signal = 0;
};

struct ScenarioReport {
  bool skipped = false;
  std::string skipReason;
  std::size_t visibleProcesses = 0;  // set when the namespace showed more than the scenario
  int result = -1;                   // of terminateCCApiServer
  bool localeSet = true;             // the scenario's locale was installed
  std::vector<SleeperFate> fates;
};

std::string readExeLink(pid_t pid) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Starts a copy of /bin/sleep under the case's name and waits until it runs under it.
pid_t startSleeper(const std::filesystem::path& file, bool removeFile) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (!std::filesystem::copy_file("/bin/sleep", file,
                                  std::filesystem::copy_options::overwrite_existing, error) ||
      chmod(file.c_str(), 0755) != 0) {
    return -1;
  }
  const std::string program = file.string();
  const std::string name = file.filename().string();
  char seconds[] = "120";
  char* argv[] = {const_cast<char*>(name.c_str()), seconds, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (readExeLink(pid) != program && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollStep);
  }
  if (readExeLink(pid) != program) return -1;
  if (removeFile && !std::filesystem::remove(file, error)) return -1;
  return pid;
}

bool waitForEnd(pid_t pid, std::chrono::steady_clock::duration limit, int& waitStatus) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (waitpid(pid, &waitStatus, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(kPollStep);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::size_t countProcesses() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++count;
  }
  return count;
}

// Runs in the namespace as its PID 1; writes "result R" and one "fate S E G" line per case.
[[noreturn]] void runScenario(const std::filesystem::path& folder,
                              const std::vector<SleeperCase>& cases, const char* locale,
                              int reportFd) {
  std::vector<pid_t> pids;
  std::string report;
  for (const SleeperCase& c : cases)
    pids.push_back(startSleeper(folder / c.relativePath, c.removeFile));
  // The interlock: call the machine-wide stop only where nothing but this scenario runs.
  const std::size_t visible = countProcesses();
  if (visible == 0 || visible > cases.size() + 1) {
    writeAll(reportFd, "isolation " + std::to_string(visible) + "\n");
    _exit(0);
  }
  // The host program's locale, as it may have set one before calling.
  if (locale != nullptr && std::setlocale(LC_ALL, locale) == nullptr) {
    writeAll(reportFd, "nolocale\n");
    _exit(0);
  }
  report += "result " + std::to_string(terminateCCApiServer()) + "\n";
  std::vector<SleeperFate> fates(cases.size());
  // The expected victims first, so that the survivors are looked at after the call had
  // every chance to reach them.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (pids[i] <= 0 || cases[i].expectStopped != (pass == 0)) continue;
      int waitStatus = 0;
      fates[i].started = true;
      fates[i].ended = waitForEnd(pids[i], pass == 0 ? kStopLimit : kPollStep, waitStatus);
      if (fates[i].ended && WIFSIGNALED(waitStatus)) fates[i].signal = WTERMSIG(waitStatus);
    }
  }
  for (const SleeperFate& fate : fates) {
    report += "fate " + std::to_string(fate.started) + " " + std::to_string(fate.ended) + " " +
              std::to_string(fate.signal) + "\n";
  }
  writeAll(reportFd, report);
  _exit(0);  // as the namespace's init: the kernel now ends the survivors
}

ScenarioReport runIsolated(const std::filesystem::path& folder,
                           const std::vector<SleeperCase>& cases, const char* locale) {
  ScenarioReport report;
  int fds[2];
  if (pipe(fds) != 0) {
    report.skipped = true;
    report.skipReason = "no pipe";
    return report;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Private mounts first: the namespace's /proc must not replace the machine's.
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      writeAll(fds[1], "skip no PID and mount namespace: " + std::string(strerror(errno)) + "\n");
      _exit(0);
    }
    const pid_t init = fork();
    if (init == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        writeAll(fds[1], "skip no /proc of its own: " + std::string(strerror(errno)) + "\n");
        _exit(0);
      }
      runScenario(folder, cases, locale, fds[1]);
    }
    close(fds[1]);
    int ignored = 0;
    if (init > 0) waitpid(init, &ignored, 0);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  if (child > 0) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kScenarioLimitMs);
    char buffer[512];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fds[0], POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      const ssize_t n = read(fds[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    int waitStatus = 0;
    if (!waitForEnd(child, std::chrono::seconds(5), waitStatus)) {
      kill(child, SIGKILL);  // by its PID: the scenario's namespace dies with it
      waitpid(child, &waitStatus, 0);
    }
  }
  close(fds[0]);

  std::istringstream lines(text);
  std::string word;
  while (lines >> word) {
    if (word == "skip") {
      report.skipped = true;
      std::getline(lines, report.skipReason);
    } else if (word == "isolation") {
      lines >> report.visibleProcesses;
    } else if (word == "nolocale") {
      report.localeSet = false;
    } else if (word == "result") {
      lines >> report.result;
    } else if (word == "fate") {
      SleeperFate fate;
      lines >> fate.started >> fate.ended >> fate.signal;
      report.fates.push_back(fate);
    }
  }
  return report;
}

class TerminateCCApiServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vqx-ccapi-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Runs the cases in their namespace and checks each process's fate.
  void expectFates(const std::vector<SleeperCase>& cases, const char* locale = nullptr) {
    const ScenarioReport report = runIsolated(folder_, cases, locale);
    if (report.skipped) GTEST_SKIP() << report.skipReason;
    ASSERT_TRUE(report.localeSet) << locale << " is missing (scripts/install-deps.sh makes it)";
    ASSERT_EQ(report.visibleProcesses, 0u) << "the namespace was not isolated; nothing called";
    EXPECT_EQ(report.result, VQX_OK);
    ASSERT_EQ(report.fates.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].label);
      const SleeperFate& fate = report.fates[i];
      ASSERT_TRUE(fate.started);
      if (cases[i].expectStopped) {
        EXPECT_TRUE(fate.ended);
        EXPECT_EQ(fate.signal, SIGKILL);
      } else {
        EXPECT_FALSE(fate.ended) << "ended by signal " << fate.signal;
      }
    }
  }

  std::filesystem::path folder_;
};

TEST_F(TerminateCCApiServer, StopsEveryProcessOfThatNameInAnyCaseAndNoOther) {
  expectFates({
      {"lower case", "a/ccapiserver.exe", false, true},
      {"second of the same name", "a2/ccapiserver.exe", false, true},
      {"upper case, other folder", "b/CCAPISERVER.EXE", false, true},
      {"mixed case, file deleted while running", "c/CcApiServer.Exe", true, true},
      {"longer name (its comm reads ccapiserver.exe)", "a/ccapiserver.exe.old", false, false},
      {"name without extension", "a/ccapiserver", false, false},
      {"name with a prefix", "a/xccapiserver.exe", false, false},
  });
}

// In a Turkish locale tolower('I') is 'I': a compare that follows the locale misses the name
// whenever a capital I is in it.
TEST_F(TerminateCCApiServer, IgnoresCaseTheSameWayUnderATurkishLocale) {
  expectFates(
      {
          {"upper case", "b/CCAPISERVER.EXE", false, true},
          {"capital I only", "c/ccapIserver.exe", false, true},
          {"lower case", "a/ccapiserver.exe", false, true},
          {"dotless i is another letter", "d/ccap\xc4\xb1server.exe", false, false},
      },
      "tr_TR.UTF-8");
}

TEST_F(TerminateCCApiServer, ReturnsOkAndStopsNothingWhenNoneOfThatNameRuns) {
  expectFates({
      {"near miss", "ccapiserver.ex", false, false},
      {"other program", "sleeper", false, false},
  });
}

#endif  // !_WIN32

}  // namespace
