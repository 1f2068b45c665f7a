// Each wait here is bounded, and every signal goes to a child of this process by its PID.
#include "peer_process_posix.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "child_process_posix.h"

namespace vqxtest {

std::string makeRunFolder(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vqx-" + name + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void removeRunFolder(std::string& folder) noexcept {
  if (folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  folder.clear();
}

int waitBounded(pid_t pid, std::chrono::milliseconds limit) noexcept {
  int status = 0;
  if (reapedWithin(pid, limit, &status)) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be ignored: the bound only covers a child stuck in the kernel.
  reapedWithin(pid, std::chrono::milliseconds(5000));
  return -1;
}

void stopChild(pid_t& pid, std::chrono::milliseconds ownGrace,
               std::chrono::milliseconds termGrace) noexcept {
  if (pid <= 0) return;
  if (ownGrace.count() <= 0 || !reapedWithin(pid, ownGrace)) {
    ::kill(pid, SIGTERM);
    waitBounded(pid, termGrace);
  }
  pid = -1;
}

}  // namespace vqxtest
