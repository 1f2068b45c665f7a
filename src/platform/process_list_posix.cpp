// Linux form of the process list: /proc, with the executable's name taken from /proc/PID/exe
// (the file actually running) and, where that link cannot be read, from /proc/PID/comm.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/ascii_case.h"
#include "platform/process_list.h"

namespace vqx::platform {
namespace {

// The kernel keeps at most this many characters of a process name in comm and cuts the rest.
constexpr std::size_t kCommMaxLength = 15;

// Empty when the name cannot be known.
std::string executableName(const std::string& pidDir) {
  char target[4096];
  const ssize_t n = readlink((pidDir + "/exe").c_str(), target, sizeof(target) - 1);
  if (n > 0) {
    std::string path(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
      path.resize(path.size() - deleted.size());
    }
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  std::string name;
  const std::unique_ptr<FILE, int (*)(FILE*)> comm(std::fopen((pidDir + "/comm").c_str(), "r"),
                                                   &std::fclose);
  if (comm != nullptr) {
    char buffer[256];
    if (std::fgets(buffer, sizeof(buffer), comm.get()) != nullptr) name = buffer;
  }
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  // A comm of full length may be the cut form of a longer name ("ccapiserver.exe.old" reads
  // as "ccapiserver.exe"): such a process is not known by its name.
  if (name.size() >= kCommMaxLength) name.clear();
  return name;
}

// A handle on the process itself, taken before its name is read: a signal through it reaches
// that process or none, never a newer one that was given the same number meanwhile.
class ProcessHandle {
 public:
  explicit ProcessHandle(pid_t pid) : pid_(pid) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // ESRCH: the process is gone. Anything else (no such call on this kernel, a filter that
    // forbids it, no descriptor left): fall back to the signal by number.
    byNumber_ = fd_ < 0 && errno != ESRCH;
#else
    byNumber_ = true;
#endif
  }
  ~ProcessHandle() {
    if (fd_ >= 0) close(fd_);
  }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // False when the process has ended already (or cannot be opened).
  bool opened() const noexcept {
    return fd_ >= 0 || byNumber_;
  }

  // SIGKILL is what terminating a process means on Windows: no handler runs. It fails for
  // processes of other users, which are skipped like the ones that cannot be opened.
  bool kill() const noexcept {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    if (fd_ >= 0) return syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0;
#endif
    return byNumber_ && ::kill(pid_, SIGKILL) == 0;
  }

 private:
  pid_t pid_;
  int fd_ = -1;
  bool byNumber_ = false;  // no handle could be had: signal the number
};

}  // namespace

int terminateProcessesByName(const std::string& exeName) noexcept {
  try {
    // Closed on every way out, the exception of an allocation included.
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir("/proc"), &closedir);
    DIR* proc = directory.get();
    if (proc == nullptr) return 0;
    const pid_t self = getpid();
    int stopped = 0;
    while (dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
      const ProcessHandle process(static_cast<pid_t>(pid));
      if (!process.opened()) continue;
      const std::string name = executableName(std::string("/proc/") + entry->d_name);
      if (name.empty() || !equalsIgnoringAsciiCase(name, exeName)) continue;
      if (process.kill()) ++stopped;
    }
    return stopped;
  } catch (...) {
    return 0;
  }
}

}  // namespace vqx::platform
