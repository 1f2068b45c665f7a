// POSIX side of system.h.
#include "system.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vqxcli {

bool fileExists(const std::string& path) {
  // access follows symbolic links, so a link whose target is gone counts as not existing.
  return access(path.c_str(), F_OK) == 0;
}

bool fileReadable(const std::string& path) {
  return access(path.c_str(), R_OK) == 0;
}

std::string absolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char folder[4096];
  // Without a known working folder the relative path is still usable by the process, so it is
  // returned instead of an error.
  if (getcwd(folder, sizeof folder) == nullptr) return path;
  return std::string(folder) + "/" + path;
}

int connectWithin(const std::string& host, const std::string& port, int seconds) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int connected = -1;
  // Tries the resolved addresses in order and stops at the first that connects; a failed one is
  // closed before the next.
  for (addrinfo* at = found; at != nullptr && connected < 0; at = at->ai_next) {
    const int fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    const int flags = fcntl(fd, F_GETFL);
    // Non-blocking mode makes connect return at once, so that poll can limit the wait.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool ok = connect(fd, at->ai_addr, at->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      pollfd wait = {fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      // A socket also becomes writable when the connection fails, so SO_ERROR has to be read to
      // tell the two apart. A timeout makes poll return 0.
      ok = poll(&wait, 1, seconds * 1000) == 1 &&
           getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    timeval limit{seconds, 0};
    ok = ok && fcntl(fd, F_SETFL, flags) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
    if (ok) {
      connected = fd;
    } else {
      close(fd);
    }
  }
  // The loop reads the list to its end, so it is freed only here.
  freeaddrinfo(found);
  return connected;
}

void closeSocket(int fd) {
  close(fd);
}

// Reads errno as it stands, so it has to be called before another system call can change it.
std::string lastSystemError() {
  return std::strerror(errno);
}

}  // namespace vqxcli
