// POSIX side of system.h.
#include "system.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vqxcli {

bool fileExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

bool fileReadable(const std::string& path) {
  return access(path.c_str(), R_OK) == 0;
}

std::string absolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char folder[4096];
  if (getcwd(folder, sizeof folder) == nullptr) return path;
  return std::string(folder) + "/" + path;
}

std::string lastSystemError() {
  return std::strerror(errno);
}

}  // namespace vqxcli
