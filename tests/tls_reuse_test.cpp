// What a request takes over from earlier ones, against real nginx peers that report TLS
// session reuse in their access log: the CA bundle, read once and read again only when the
// file or the named path changes, and TLS sessions, resumed only within one trust, one verify
// setting, one proxy route and a bounded time. Verification stays as strict as a full
// handshake makes it.
#include <gtest/gtest.h>
#ifdef __linux__
#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef _WIN32
// winsock2.h before windows.h, as libcurl's header needs; sorting would swap them.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VantQixRestClient.h"
#include "library_env.h"
#include "nginx_peer.h"
#include "proxy_lab.h"
#include "test_helpers.h"
#ifdef __linux__
#include "child_process_posix.h"
#include "fifo_watchdog_posix.h"
#endif
#include "tls/ca_store.h"
#include "tls/tls_sessions.h"

namespace {

using vqxtest::NginxPeer;

constexpr const char* kStatusPath = "/r3_zul/status";

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ASSERT_TRUE(out.good()) << path;
}

enum class Replace { kRename, kInPlace };

const char* replaceName(Replace how) {
  return how == Replace::kRename ? "by rename" : "in place";
}

// Puts `text` at `path`: a new file renamed over the old one (a new inode), or the old file
// truncated and rewritten (same inode).
void replaceFile(const std::string& path, const std::string& text, Replace how) {
  if (how == Replace::kRename) {
    writeText(path + ".next", text);
    // In one step, so that the name never stands empty.
#ifdef _WIN32
    ASSERT_NE(MoveFileExA((path + ".next").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING), 0)
        << path;
#else
    ASSERT_EQ(std::rename((path + ".next").c_str(), path.c_str()), 0) << path;
#endif
  } else {
    // File times come from a coarse clock: a rewrite within the same tick as the last write
    // could leave the time as it was, and a file of the same size would look unchanged.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writeText(path, text);
  }
}

// PEM text of `size` bytes or more: OpenSSL skips lines before "-----BEGIN", so a leading
// comment line pads two bundles to the same size without changing what they hold.
std::string paddedPem(const std::string& pem, std::size_t size) {
  const std::size_t overhead = 2;  // "#" and the line feed
  if (pem.size() + overhead >= size) return "#\n" + pem;
  return "#" + std::string(size - pem.size() - overhead, 'x') + "\n" + pem;
}

#ifdef __linux__
// Counts the times the file is opened, by anyone (inotify; follows the inode, not the name).
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Closes too: inotify merges an event with an identical one still unread, so two opens in
    // a row would count once; with the close between them they stay apart.
    if (fd_ >= 0) watch_ = inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE);
  }
  ~OpenCounter() {
    if (fd_ >= 0) close(fd_);
  }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;
  bool ready() const { return fd_ >= 0 && watch_ >= 0; }
  // Opens since the last call.
  int take() {
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_OPEN) != 0) ++opens;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens;
  }

 private:
  int fd_ = -1;
  int watch_ = -1;
};
#else
// No inotify: the counts are left out, the rest of each test runs.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string&) {}
  bool ready() const { return true; }
  int take() { return -1; }
};
#endif

// The opens since the last look, where this system can count them.
void expectOpens(OpenCounter& counter, int expected, const char* when) {
  const int opens = counter.take();
  if (opens >= 0) {
    EXPECT_EQ(opens, expected) << "opens of the bundle " << when;
  }
}

NginxPeer::Options peerOptions(const std::string& protocols) {
  NginxPeer::Options options;
  options.sslProtocols = protocols;
  options.signingCa = NginxPeer::testServiceCa();
  options.serverLines = NginxPeer::fixedAnswer(kStatusPath, 200, "{}") +
                        NginxPeer::fixedAnswer("/generic", 200, "{\"generic\":true}");
  return options;
}

class TlsReuseTest : public vqxtest::LibraryFixture {
 protected:
  static void SetUpTestSuite() {
    LibraryFixture::SetUpTestSuite();
    tls13_ = std::make_unique<NginxPeer>(peerOptions("TLSv1.3"));
    tls12_ = std::make_unique<NginxPeer>(peerOptions("TLSv1.2"));
  }
  static void TearDownTestSuite() {
    tls13_.reset();
    tls12_.reset();
  }

  void SetUp() override {
    LibraryFixture::SetUp();
    folder_ = vqxtest::makeTemporaryFolder("vqx-tls-reuse");
    ASSERT_FALSE(folder_.empty());
    caPath_ = folder_ + "/ca.pem";
    testCa_ = vqxtest::readTextFile(service().caFile());
    otherCa_ = vqxtest::readTextFile(service().otherCaFile());
    ASSERT_FALSE(testCa_.empty());
    ASSERT_FALSE(otherCa_.empty());
    writeText(caPath_, testCa_);
    configure(caPath_, 0);
  }
  void TearDown() override {
    vqx::setTlsSessionLifetime(vqx::kTlsSessionLifetime);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  static void configure(const std::string& caFile, int flags) {
    ASSERT_EQ(setConfiguration(caFile.c_str(), nullptr, nullptr, nullptr, flags), VQX_OK);
  }

  // The status check against `peer`: the call's result, and the error record's status.
  static std::pair<int, int> statusCall(const NginxPeer& peer) {
    RestErrorInfo info{};
    const int result = getQIXCloudRestAPIStatus(peer.host().c_str(), &info);
    return {result, result == VQX_OK ? 0 : info.status};
  }

  // Makes `count` status checks that must succeed and returns nginx's mark of each: 'r' for a
  // resumed TLS session, '.' for a full handshake.
  static std::string reuseMarks(const NginxPeer& peer, int count) {
    const std::size_t before = peer.log().size();
    for (int i = 0; i < count; ++i) {
      const auto [result, status] = statusCall(peer);
      EXPECT_EQ(result, VQX_OK) << "call " << i << ": status " << status;
    }
    return marksSince(peer, before, static_cast<std::size_t>(count));
  }

  static std::string marksSince(const NginxPeer& peer, std::size_t before, std::size_t count) {
    const std::vector<vqxtest::NginxLogLine> lines = peer.waitForLog(before + count);
    std::string marks;
    for (std::size_t i = before; i < lines.size(); ++i) marks += lines[i].sessionReused ? 'r' : '.';
    return marks;
  }

  static std::unique_ptr<NginxPeer> tls13_;
  static std::unique_ptr<NginxPeer> tls12_;
  std::string folder_, caPath_, testCa_, otherCa_;
};

std::unique_ptr<NginxPeer> TlsReuseTest::tls13_;
std::unique_ptr<NginxPeer> TlsReuseTest::tls12_;

TEST_F(TlsReuseTest, SessionsAreResumedAcrossCallsAndExports) {
  for (NginxPeer* peer : {tls13_.get(), tls12_.get()}) {
    configure(caPath_, 0);  // a new cache for each peer's first call
    EXPECT_EQ(reuseMarks(*peer, 3), ".rr") << peer->url();

    // Another export to the same server resumes the same session.
    const std::size_t before = peer->log().size();
    const std::string url = peer->url() + "/generic";
    const char* lines[] = {nullptr};
    int32_t status = 0;
    char* body = nullptr;
    EXPECT_EQ(genericRestCall("GET", url.c_str(), lines, nullptr, &status, &body), VQX_OK);
    freeRestCallData(body);
    EXPECT_EQ(marksSince(*peer, before, 1), "r") << peer->url();
  }
  const std::vector<vqxtest::NginxLogLine> lines13 = tls13_->log();
  const std::vector<vqxtest::NginxLogLine> lines12 = tls12_->log();
  ASSERT_FALSE(lines13.empty());
  ASSERT_FALSE(lines12.empty());
  EXPECT_EQ(lines13.back().tlsProtocol, "TLSv1.3");
  EXPECT_EQ(lines12.back().tlsProtocol, "TLSv1.2");
}

TEST_F(TlsReuseTest, BundleIsReadOnceWhileItStaysTheSame) {
  OpenCounter opens(caPath_);
  ASSERT_TRUE(opens.ready());
  EXPECT_EQ(reuseMarks(*tls13_, 4), ".rrr");
  expectOpens(opens, 1, "at the first request only");

  // The same file named again, by its name or by another one, is the same trust: the store
  // and the sessions stay.
  configure(caPath_, 0);
  EXPECT_EQ(reuseMarks(*tls13_, 2), "rr");
  configure(folder_ + "/./ca.pem", 0);
  EXPECT_EQ(reuseMarks(*tls13_, 2), "rr");
  expectOpens(opens, 0, "after the same file was named again");

  // The same bytes written again: a new modification time is a new version.
  replaceFile(caPath_, testCa_, Replace::kInPlace);
  opens.take();  // the test's own write
  EXPECT_EQ(reuseMarks(*tls13_, 2), ".r");
  expectOpens(opens, 1, "after the rewrite");
}

TEST_F(TlsReuseTest, SwitchingBetweenFilesReadsEachOnce) {
  const std::string secondPath = folder_ + "/second.pem";
  writeText(secondPath, "#\n" + testCa_);
  OpenCounter firstOpens(caPath_);
  OpenCounter secondOpens(secondPath);
  ASSERT_TRUE(firstOpens.ready());
  ASSERT_TRUE(secondOpens.ready());
  for (int round = 0; round < 3; ++round) {
    configure(caPath_, 0);
    // Another file is another trust: its sessions start again.
    EXPECT_EQ(reuseMarks(*tls13_, 2), ".r") << "round " << round;
    configure(secondPath, 0);
    EXPECT_EQ(reuseMarks(*tls13_, 2), ".r") << "round " << round;
    expectOpens(firstOpens, round == 0 ? 1 : 0, "of the first file");
    expectOpens(secondOpens, round == 0 ? 1 : 0, "of the second file");
  }
}

TEST_F(TlsReuseTest, ARelativeNameInAnotherFolderIsAnotherFile) {
  namespace fs = std::filesystem;
  const fs::path before = fs::current_path();
  const std::string trusted = folder_ + "/trusted";
  const std::string other = folder_ + "/other";
  ASSERT_TRUE(fs::create_directory(trusted));
  ASSERT_TRUE(fs::create_directory(other));
  writeText(trusted + "/cacert.pem", testCa_);
  writeText(other + "/cacert.pem", otherCa_);
  fs::current_path(trusted);
  configure("cacert.pem", 0);
  EXPECT_EQ(reuseMarks(*tls13_, 2), ".r");
  fs::current_path(other);
  configure("cacert.pem", 0);
  const std::pair<int, int> inOther = statusCall(*tls13_);
  fs::current_path(trusted);
  configure("cacert.pem", 0);
  const std::string backMarks = reuseMarks(*tls13_, 2);
  fs::current_path(before);
  EXPECT_EQ(inOther, std::make_pair(VQX_E_TRANSFER, 60)) << "the other folder's file is trusted";
  EXPECT_EQ(backMarks, ".r") << "the change of trust dropped the sessions";
}

// The old contents' size and write time put back: only the change time tells the versions
// apart.
TEST_F(TlsReuseTest, SameSizeRewriteWithTheOldWriteTimeIsReadAgain) {
  const std::size_t size = std::max(testCa_.size(), otherCa_.size()) + 16;
  const std::string right = paddedPem(testCa_, size);
  const std::string wrong = paddedPem(otherCa_, size);
  writeText(caPath_, right);
  configure(caPath_, 0);
  EXPECT_EQ(reuseMarks(*tls13_, 2), ".r");
  const std::filesystem::file_time_type written = std::filesystem::last_write_time(caPath_);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  writeText(caPath_, wrong);
  std::filesystem::last_write_time(caPath_, written);
  ASSERT_EQ(std::filesystem::file_size(caPath_), right.size());
  EXPECT_EQ(statusCall(*tls13_), std::make_pair(VQX_E_TRANSFER, 60));
  configure(caPath_, 0);
  EXPECT_EQ(statusCall(*tls13_), std::make_pair(VQX_E_TRANSFER, 60)) << "after naming it again";
}

TEST_F(TlsReuseTest, ChangedBundleEndsResumptionAndIsTrustedAlone) {
  // Both bundles of the same size, so that an in-place rewrite changes only the file's time.
  const std::size_t size = std::max(testCa_.size(), otherCa_.size()) + 16;
  const std::string right = paddedPem(testCa_, size);
  const std::string wrong = paddedPem(otherCa_, size);
  ASSERT_EQ(right.size(), wrong.size());
  for (Replace how : {Replace::kRename, Replace::kInPlace}) {
    replaceFile(caPath_, right, how);
    configure(caPath_, 0);
    EXPECT_EQ(reuseMarks(*tls13_, 2), ".r") << replaceName(how);

    // A session exists, but the new bundle does not sign the server's certificate.
    replaceFile(caPath_, wrong, how);
    const std::size_t before = tls13_->log().size();
    EXPECT_EQ(statusCall(*tls13_), std::make_pair(VQX_E_TRANSFER, 60)) << replaceName(how);
    EXPECT_EQ(statusCall(*tls13_), std::make_pair(VQX_E_TRANSFER, 60)) << replaceName(how);
    EXPECT_EQ(tls13_->log().size(), before) << "no request got through";

    replaceFile(caPath_, right, how);
    EXPECT_EQ(reuseMarks(*tls13_, 2), ".r") << replaceName(how);
  }
}

TEST_F(TlsReuseTest, NamingAnotherFileReadsIt) {
  const std::string otherPath = folder_ + "/other.pem";
  writeText(otherPath, otherCa_);
  EXPECT_EQ(reuseMarks(*tls13_, 2), ".r");
  configure(otherPath, 0);
  EXPECT_EQ(statusCall(*tls13_), std::make_pair(VQX_E_TRANSFER, 60));
  configure(caPath_, 0);
  EXPECT_EQ(reuseMarks(*tls13_, 2), ".r");
}

TEST_F(TlsReuseTest, UnreadableBundleIsCode77UntilTheFileIsFixed) {
  const std::string brokenPath = folder_ + "/broken.pem";
  const std::string tooManyBlocks = testCa_ + [] {
    std::string blocks;
    for (std::size_t i = 0; i < vqx::kMaxCaBundleBlocks; ++i) {
      blocks += "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n";
    }
    return blocks;
  }();
  struct Case {
    const char* name;
    std::function<void()> make;
    bool regularFile;  // whose opens can be counted
  } cases[] = {
      {"missing", [] {}, false},
      {"empty", [&] { writeText(brokenPath, ""); }, true},
      {"not PEM", [&] { writeText(brokenPath, "this is not a certificate\n"); }, true},
      {"cut PEM", [&] { writeText(brokenPath, testCa_.substr(0, testCa_.size() / 2)); }, true},
      {"past the cap in blocks", [&] { writeText(brokenPath, tooManyBlocks); }, true},
      {"a folder", [&] { ASSERT_TRUE(std::filesystem::create_directory(brokenPath)); }, false},
#ifdef __linux__
      // Opening one for reading waits for a writer unless it is opened without waiting.
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(brokenPath.c_str(), 0600), 0); }, false},
      {"a socket",
       [&] {
         const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(listener, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(brokenPath.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, brokenPath.c_str(), brokenPath.size());
         EXPECT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         close(listener);  // the file stays
       },
       false},
      // Endless: read to the size cap on every request unless its type is looked at first.
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", brokenPath); },
       false},
#endif
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    std::filesystem::remove_all(brokenPath, ignored);
    c.make();
    OpenCounter opens(brokenPath);
    configure(brokenPath, 0);
    RestErrorInfo info{};
#ifdef __linux__
    vqxtest::FifoWatchdog watchdog(brokenPath);
#endif
    EXPECT_EQ(getQIXCloudRestAPIStatus(tls13_->host().c_str(), &info), VQX_E_TRANSFER) << c.name;
#ifdef __linux__
    EXPECT_FALSE(watchdog.stop()) << c.name << ": the call waited for a writer";
#endif
    EXPECT_EQ(info.status, 77) << c.name;
    EXPECT_STREQ(info.message, curl_easy_strerror(CURLE_SSL_CACERT_BADFILE)) << c.name;
    opens.take();
    // Still 77 without the file changing: no fallback to another trust, and no second read.
    EXPECT_EQ(statusCall(*tls13_), std::make_pair(VQX_E_TRANSFER, 77)) << c.name;
    if (c.regularFile && opens.ready()) expectOpens(opens, 0, "while the file stays as it was");

    std::filesystem::remove_all(brokenPath, ignored);
    writeText(brokenPath, testCa_);
    EXPECT_EQ(reuseMarks(*tls13_, 2), ".r") << c.name << ", then fixed";
  }
}

#ifdef _WIN32
// A named pipe (with a server that never writes) and the NUL device, named as the CA file:
// 77 at once, the type seen on the open handle before anything is read. A Unix FIFO through
// Z: is left out: Wine itself may wait in opening one.
TEST_F(TlsReuseTest, APipeOrADeviceAsTheCaFileIs77AtOnce) {
  const std::string pipeName = "\\\\.\\pipe\\vqx-ca-" + std::to_string(GetCurrentProcessId());
  const HANDLE server =
      CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                       PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // Should a read wait on the pipe, closing the server's end after a while ends it.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool closedByWatchdog = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!ended.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
      closedByWatchdog = true;
      CloseHandle(server);
    }
  });
  for (const std::string& path : {pipeName, std::string("NUL")}) {
    configure(path, 0);
    EXPECT_EQ(statusCall(*tls13_), std::make_pair(VQX_E_TRANSFER, 77)) << path;
    EXPECT_EQ(statusCall(*tls13_), std::make_pair(VQX_E_TRANSFER, 77)) << path << ", again";
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  ended.notify_all();
  watchdog.join();
  EXPECT_FALSE(closedByWatchdog) << "a call waited on the pipe";
  if (!closedByWatchdog) CloseHandle(server);
  configure(caPath_, 0);
  EXPECT_EQ(reuseMarks(*tls13_, 1), ".");
}
#endif

// The suites below run only on Linux: they start this program again as another user or in a
// mount namespace of its own, and Windows has no chmod that takes reading away from a file's
// owner.
#ifdef __linux__
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kUnshare = "/usr/bin/unshare";

// Runs this test program once more, behind `wrapper` (a command and its arguments), with only
// the test `test` and the variables `environment` added to its environment. True when that one
// test passed; the child's output goes to `report`. Bounded: the wait for it ends after a
// minute.
bool childPassed(std::vector<std::string> arguments, const std::string& test,
                 const std::vector<std::pair<std::string, std::string>>& environment,
                 const std::string& outputPath, std::string& report) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return false;
  arguments.push_back(self);
  arguments.push_back("--gtest_filter=" + test);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (const auto& [name, value] : environment) vqxtest::setEnvironment(name.c_str(), value);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  for (const auto& entry : environment) vqxtest::unsetEnvironment(entry.first.c_str());
  if (spawned != 0) return false;
  int status = 0;
  const bool ended = vqxtest::reapedWithin(child, std::chrono::seconds(60), &status);
  report = vqxtest::readTextFile(outputPath);
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         report.find("[  PASSED  ] 1 test.") != std::string::npos;
}

// A file made unreadable after a good call: its change time moved, so the next request reads
// it again and fails as libcurl reading it would. chmod denies nothing to root, so as root the
// calls run in a child process of this program as the user nobody.
constexpr const char* kChildHost = "VQX_UNREADABLE_CHILD_HOST";
constexpr const char* kChildCa = "VQX_UNREADABLE_CHILD_CA";

void expectUnreadableFileGives77(const std::string& host, const std::string& caPath) {
  ASSERT_EQ(setConfiguration(caPath.c_str(), nullptr, nullptr, nullptr, 0), VQX_OK);
  auto call = [&] {
    RestErrorInfo info{};
    const int result = getQIXCloudRestAPIStatus(host.c_str(), &info);
    return std::make_pair(result, result == VQX_OK ? 0 : info.status);
  };
  EXPECT_EQ(call(), std::make_pair(VQX_OK, 0));
  ASSERT_EQ(chmod(caPath.c_str(), 0), 0);
  EXPECT_EQ(call(), std::make_pair(VQX_E_TRANSFER, 77));
  EXPECT_EQ(setConfiguration(caPath.c_str(), nullptr, nullptr, nullptr, 0), VQX_OK);
  EXPECT_EQ(call(), std::make_pair(VQX_E_TRANSFER, 77)) << "after naming it again";
  ASSERT_EQ(chmod(caPath.c_str(), 0644), 0);
  EXPECT_EQ(call(), std::make_pair(VQX_OK, 0)) << "readable again";
}

// The half that runs in the child; skipped when this program runs on its own.
TEST(TlsTrustAsAnotherUser, ChildSide) {
  const char* host = std::getenv(kChildHost);
  const char* caPath = std::getenv(kChildCa);
  if (host == nullptr || caPath == nullptr) GTEST_SKIP() << "run by UnreadableFileGives77";
  ASSERT_EQ(initZULRestClient(), VQX_OK);
  expectUnreadableFileGives77(host, caPath);
  deinitZULRestClient();
}

TEST_F(TlsReuseTest, UnreadableFileGives77) {
  if (geteuid() != 0) {
    expectUnreadableFileGives77(tls13_->host(), caPath_);
    return;
  }
  if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "as root, this needs setpriv to drop to nobody";
  constexpr uid_t kNobody = 65534;
  // A folder and file of the child's own, so that it can chmod the file.
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  ASSERT_EQ(chown(caPath_.c_str(), kNobody, kNobody), 0);
  std::string report;
  EXPECT_TRUE(childPassed({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"},
                          "TlsTrustAsAnotherUser.ChildSide",
                          {{kChildHost, tls13_->host()}, {kChildCa, caPath_}},
                          folder_ + "/child.out", report))
      << report;
}

// Names are resolved once per share and found in its cache by the next request, over TLS and
// over plain HTTP. A name of its own is needed (libcurl answers "localhost" itself), so the
// calls run in a child with a private /etc/hosts in a mount namespace of its own: root only.
constexpr const char* kDnsChildUrls = "VQX_DNS_CHILD_URLS";
constexpr const char* kDnsName = "vqx-names-once.test";

TEST(NamesResolvedOnce, ChildSide) {
  const char* urls = std::getenv(kDnsChildUrls);
  if (urls == nullptr) GTEST_SKIP() << "run by NamesAreResolvedOncePerShare";
  ASSERT_EQ(initZULRestClient(), VQX_OK);
  // The peers' certificates do not name the private host name.
  ASSERT_EQ(setConfiguration(nullptr, nullptr, nullptr, nullptr, CONFIG_NO_TLS_VERIFY), VQX_OK);
  setDebugLevel(7);
  std::istringstream list(urls);
  for (std::string url; std::getline(list, url, ' ');) {
    for (int call = 0; call < 2; ++call) {
      const char* lines[] = {nullptr};
      int32_t status = 0;
      char* body = nullptr;
      EXPECT_EQ(genericRestCall("GET", url.c_str(), lines, nullptr, &status, &body), VQX_OK) << url;
      freeRestCallData(body);
    }
  }
  setDebugLevel(0);
  deinitZULRestClient();
}

TEST_F(TlsReuseTest, NamesAreResolvedOncePerShare) {
  if (geteuid() != 0) GTEST_SKIP() << "a private /etc/hosts needs a mount namespace: root only";
  if (access(kUnshare, X_OK) != 0) GTEST_SKIP() << "needs unshare";
  const std::string hosts = folder_ + "/hosts";
  writeText(hosts, std::string("127.0.0.1 ") + kDnsName + "\n");
  service().script("/names/once", vqxtest::json(200, "{}"));
  const std::string http =
      std::string("http://") + kDnsName + ":" + std::to_string(service().port("http"));
  const std::string https =
      std::string("https://") + kDnsName + ":" + std::to_string(tls13_->port()) + "/generic";
  std::string report;
  EXPECT_TRUE(childPassed({kUnshare, "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                           "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts},
                          "NamesResolvedOnce.ChildSide",
                          {{kDnsChildUrls, http + "/names/once " + https}}, folder_ + "/child.out",
                          report))
      << report;
  // The second call to each: the plain call and the TLS call have shares of their own.
  std::size_t found = 0;
  const std::string line = std::string("Hostname ") + kDnsName + " was found in DNS cache";
  for (std::size_t at = report.find(line); at != std::string::npos;
       at = report.find(line, at + 1)) {
    ++found;
  }
  EXPECT_EQ(found, 2u) << report;
  EXPECT_EQ(service().requests().size(), 2u);
}
#endif

TEST_F(TlsReuseTest, VerificationIsAsStrictAsAFullHandshake) {
  NginxPeer::Options expiredOptions = peerOptions("TLSv1.3");
  expiredOptions.certificateDays = -1;
  NginxPeer expired(expiredOptions);
  NginxPeer::Options unknownOptions = peerOptions("TLSv1.3");
  unknownOptions.signingCa = NginxPeer::Ca{};  // a CA of its own, not in the bundle
  NginxPeer unknown(unknownOptions);
  const std::string wrongHost = "localhost:" + std::to_string(service().port("https_wrong_host"));

  // Sessions with the trusted server exist throughout.
  EXPECT_EQ(reuseMarks(*tls13_, 2), ".r");
  struct Case {
    const char* name;
    std::string host;
  } cases[] = {
      {"expired certificate", expired.host()},
      {"certificate of another CA", unknown.host()},
      {"certificate for another host", wrongHost},
  };
  for (const Case& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      RestErrorInfo info{};
      EXPECT_EQ(getQIXCloudRestAPIStatus(c.host.c_str(), &info), VQX_E_TRANSFER) << c.name;
      EXPECT_EQ(info.status, 60) << c.name << ": " << info.message;
    }
  }
  EXPECT_TRUE(expired.log().empty());
  EXPECT_TRUE(unknown.log().empty());
  EXPECT_EQ(reuseMarks(*tls13_, 1), "r");
}

TEST_F(TlsReuseTest, SessionsWithoutVerificationAreNotResumedWithIt) {
  NginxPeer::Options options = peerOptions("TLSv1.3");
  options.signingCa = NginxPeer::Ca{};
  NginxPeer untrusted(options);
  configure(caPath_, CONFIG_NO_TLS_VERIFY);
  EXPECT_EQ(reuseMarks(untrusted, 2), ".r");
  configure(caPath_, 0);
  EXPECT_EQ(statusCall(untrusted), std::make_pair(VQX_E_TRANSFER, 60));
  EXPECT_EQ(untrusted.log().size(), 2u);
  configure(caPath_, CONFIG_NO_TLS_VERIFY);
  EXPECT_EQ(reuseMarks(untrusted, 1), ".");
}

TEST_F(TlsReuseTest, NoSessionCrossesAProxyChange) {
  vqxtest::ProxyLab& lab = vqxtest::ProxyLab::get();
  ASSERT_TRUE(lab.ready()) << lab.error();
  const ProxySettings squid = lab.settings(vqxtest::kSquidBasic, PROXY_ENABLED | PROXY_AUTH_BASIC,
                                           vqxtest::kBasicUser, vqxtest::kBasicPassword);
  const ProxySettings exact =
      lab.settings(vqxtest::kExactBasicProxy, PROXY_ENABLED | PROXY_AUTH_BASIC, vqxtest::kExactUser,
                   vqxtest::kExactPassword);
  const std::string target = "localhost:" + std::to_string(tls13_->port());
  auto tunnels = [&](const char* proxy, std::size_t since) {
    std::size_t count = 0;
    for (const vqxtest::ProxyEvent& event : lab.eventsSince(proxy, since)) {
      if (event.method == "CONNECT" && event.target == target && event.outcome == "forwarded") {
        ++count;
      }
    }
    return count;
  };

  EXPECT_EQ(reuseMarks(*tls13_, 2), ".r") << "direct";

  const std::size_t squidBefore = lab.eventCount(vqxtest::kSquidBasic);
  ASSERT_EQ(setProxySettings(&squid), VQX_OK);
  EXPECT_EQ(reuseMarks(*tls13_, 2), ".r") << "through squid";
  EXPECT_EQ(tunnels(vqxtest::kSquidBasic, squidBefore), 2u);

  const std::size_t exactBefore = lab.eventCount(vqxtest::kExactBasicProxy);
  ASSERT_EQ(setProxySettings(&exact), VQX_OK);
  EXPECT_EQ(reuseMarks(*tls13_, 2), ".r") << "through the other proxy";
  EXPECT_EQ(tunnels(vqxtest::kExactBasicProxy, exactBefore), 2u);

  // Back on a route used before, its own sessions are resumed; no other route's.
  ASSERT_EQ(setProxySettings(nullptr), VQX_OK);
  EXPECT_EQ(reuseMarks(*tls13_, 2), "rr") << "direct again";
  const std::size_t squidAgain = lab.eventCount(vqxtest::kSquidBasic);
  ASSERT_EQ(setProxySettings(&squid), VQX_OK);
  EXPECT_EQ(reuseMarks(*tls13_, 2), "rr") << "through squid again";
  EXPECT_EQ(tunnels(vqxtest::kSquidBasic, squidAgain), 2u);
  ASSERT_EQ(setProxySettings(nullptr), VQX_OK);
}

TEST_F(TlsReuseTest, SessionsAreResumedForABoundedTimeOnly) {
  vqx::setTlsSessionLifetime(std::chrono::milliseconds(1500));
  EXPECT_EQ(reuseMarks(*tls13_, 2), ".r");
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  EXPECT_EQ(reuseMarks(*tls13_, 2), ".r") << "a full handshake after the lifetime";
}

TEST_F(TlsReuseTest, DeinitReleasesTheCachesAndLaterCallsStaySafe) {
  OpenCounter opens(caPath_);
  ASSERT_TRUE(opens.ready());
  EXPECT_EQ(reuseMarks(*tls13_, 2), ".r");
  expectOpens(opens, 1, "before deinit");

  deinitZULRestClient();
  // Nothing kept: each call reads the bundle itself and makes a full handshake.
  EXPECT_EQ(reuseMarks(*tls13_, 2), "..");
  expectOpens(opens, 2, "after deinit: one per call");
#ifdef __linux__
  // libcurl reads the file then, with a blocking open: a FIFO must not reach it.
  const std::string fifo = folder_ + "/fifo.pem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  configure(fifo, 0);
  {
    vqxtest::FifoWatchdog watchdog(fifo);
    EXPECT_EQ(statusCall(*tls13_), std::make_pair(VQX_E_TRANSFER, 77));
    EXPECT_FALSE(watchdog.stop()) << "the call waited for a writer";
  }
  configure(caPath_, 0);
#endif
  ASSERT_EQ(initZULRestClient(), VQX_OK);

  EXPECT_EQ(reuseMarks(*tls13_, 3), ".rr");
  expectOpens(opens, 1, "after init again");
}

}  // namespace
