// Linux form of the process list: /proc, with the executable's name taken from /proc/PID/exe
// (the file actually running) and, where that link cannot be read, from /proc/PID/comm.
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process_list.h"

namespace vqx::platform {
namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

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
  if (FILE* f = std::fopen((pidDir + "/comm").c_str(), "r")) {
    char buffer[256];
    if (std::fgets(buffer, sizeof(buffer), f) != nullptr) name = buffer;
    std::fclose(f);
  }
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

}  // namespace

int terminateProcessesByName(const std::string& exeName) noexcept {
  try {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    const pid_t self = getpid();
    int stopped = 0;
    while (dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
      if (!equalsIgnoringCase(executableName(std::string("/proc/") + entry->d_name), exeName)) {
        continue;
      }
      // SIGKILL is what terminating a process means on Windows: no handler runs. kill fails
      // for processes of other users, which are skipped like the ones that cannot be opened.
      if (kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++stopped;
    }
    closedir(proc);
    return stopped;
  } catch (...) {
    return 0;
  }
}

}  // namespace vqx::platform
