// The utility exports: percent-decoding into a caller-owned block, and the stopping of the
// credential-cache server, tried on real processes started under that name.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "VantQixRestClient.h"
#include "frame/utility_exports.h"

extern char** environ;

namespace {

// ---------------------------------------------------------------------------------------
// decodeEscapedURL
// ---------------------------------------------------------------------------------------

// Records the size asked for, then allocates for real (or refuses, when told to).
struct AllocationLog {
  static inline std::vector<std::size_t> sizes;
  static inline bool refuse = false;
  static void* allocate(std::size_t size) {
    sizes.push_back(size);
    return refuse ? nullptr : std::malloc(size);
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
    AllocationLog::sizes.clear();
    AllocationLog::refuse = false;
    char* logged = nullptr;
    ASSERT_EQ(vqx::decodeEscapedText(c.text, &logged, &AllocationLog::allocate), VQX_OK);
    ASSERT_EQ(AllocationLog::sizes.size(), 1u);
    EXPECT_EQ(AllocationLog::sizes[0], std::strlen(c.decoded) + 1);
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
  AllocationLog::sizes.clear();
  AllocationLog::refuse = true;
  char* result = reinterpret_cast<char*>(0x1);  // must be overwritten with null
  EXPECT_EQ(vqx::decodeEscapedText("a%20b", &result, &AllocationLog::allocate), VQX_E_NO_MEMORY);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(AllocationLog::sizes.size(), 1u);
  AllocationLog::refuse = false;
}

TEST(FreeRestCallData, IgnoresNull) {
  freeRestCallData(nullptr);
  // And a block of the C runtime's malloc is released by it (the sanitizer build checks this).
  char* block = static_cast<char*>(std::malloc(8));
  ASSERT_NE(block, nullptr);
  freeRestCallData(block);
}

// ---------------------------------------------------------------------------------------
// terminateCCApiServer on real processes
// ---------------------------------------------------------------------------------------

constexpr auto kStartLimit = std::chrono::seconds(5);
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr auto kPollStep = std::chrono::milliseconds(10);

std::string readExeLink(pid_t pid) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// A copy of /bin/sleep under a chosen name, started by the test, stopped by PID at the end.
struct Sleeper {
  std::string label;
  std::filesystem::path file;
  bool removeFile = false;  // delete the executable once it runs
  bool expectStopped = false;
  pid_t pid = -1;
  bool reaped = false;
  int waitStatus = 0;
};

class TerminateCCApiServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vqx-ccapi-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }

  void TearDown() override {
    for (Sleeper& s : sleepers_) {
      if (s.pid > 0 && !s.reaped) {
        kill(s.pid, SIGKILL);  // by its PID: only what this test started
        waitpid(s.pid, &s.waitStatus, 0);
        s.reaped = true;
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  void start(Sleeper s) {
    const std::filesystem::path dir = s.file.parent_path();
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file("/bin/sleep", s.file,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(s.file.c_str(), 0755), 0);
    const std::string program = s.file.string();
    const std::string name = s.file.filename().string();
    char seconds[] = "120";
    char* argv[] = {const_cast<char*>(name.c_str()), seconds, nullptr};
    ASSERT_EQ(posix_spawn(&s.pid, program.c_str(), nullptr, nullptr, argv, environ), 0) << s.label;
    sleepers_.push_back(s);
    // Running under its new name only once the exec is done.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (readExeLink(s.pid) != program && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPollStep);
    }
    ASSERT_EQ(readExeLink(s.pid), program) << s.label;
    if (s.removeFile) {
      ASSERT_TRUE(std::filesystem::remove(s.file)) << s.label;
    }
  }

  // True when the process ended within the limit; records how.
  static bool waitForEnd(Sleeper& s, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      const pid_t done = waitpid(s.pid, &s.waitStatus, WNOHANG);
      if (done == s.pid) {
        s.reaped = true;
        return true;
      }
      std::this_thread::sleep_for(kPollStep);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  std::filesystem::path folder_;
  std::vector<Sleeper> sleepers_;
};

TEST_F(TerminateCCApiServer, StopsEveryProcessOfThatNameInAnyCaseAndNoOther) {
  const struct {
    const char* label;
    const char* relativePath;
    bool removeFile;
    bool expectStopped;
  } cases[] = {
      {"lower case", "a/ccapiserver.exe", false, true},
      {"upper case, other folder", "b/CCAPISERVER.EXE", false, true},
      {"mixed case, file deleted while running", "c/CcApiServer.Exe", true, true},
      {"longer name (its comm reads ccapiserver.exe)", "a/ccapiserver.exe.old", false, false},
      {"name without extension", "a/ccapiserver", false, false},
      {"name with a prefix", "a/xccapiserver.exe", false, false},
  };
  for (const auto& c : cases) {
    Sleeper s;
    s.label = c.label;
    s.file = folder_ / c.relativePath;
    s.removeFile = c.removeFile;
    s.expectStopped = c.expectStopped;
    ASSERT_NO_FATAL_FAILURE(start(s));
  }

  EXPECT_EQ(terminateCCApiServer(), VQX_OK);

  for (Sleeper& s : sleepers_) {
    if (!s.expectStopped) continue;
    SCOPED_TRACE(s.label);
    ASSERT_TRUE(waitForEnd(s, kStopLimit));
    ASSERT_TRUE(WIFSIGNALED(s.waitStatus));
    EXPECT_EQ(WTERMSIG(s.waitStatus), SIGKILL);
  }
  // The stopped ones are gone; the others must still be running now.
  for (Sleeper& s : sleepers_) {
    if (s.expectStopped) continue;
    SCOPED_TRACE(s.label);
    EXPECT_EQ(waitpid(s.pid, &s.waitStatus, WNOHANG), 0);
    EXPECT_EQ(kill(s.pid, 0), 0);
  }
}

TEST_F(TerminateCCApiServer, ReturnsOkWhenNothingOfThatNameRuns) {
  Sleeper bystander;
  bystander.label = "bystander";
  bystander.file = folder_ / "ccapiserver.ex";
  ASSERT_NO_FATAL_FAILURE(start(bystander));
  EXPECT_EQ(terminateCCApiServer(), VQX_OK);
  EXPECT_EQ(terminateCCApiServer(), VQX_OK);
  EXPECT_EQ(waitpid(sleepers_[0].pid, &sleepers_[0].waitStatus, WNOHANG), 0);
}

}  // namespace
