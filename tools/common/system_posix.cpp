// POSIX side of system.h.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "system.h"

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

int connectWithin(const std::string& host, const std::string& port, int seconds) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int connected = -1;
  for (addrinfo* at = found; at != nullptr && connected < 0; at = at->ai_next) {
    const int fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool ok = connect(fd, at->ai_addr, at->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      pollfd wait = {fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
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
  freeaddrinfo(found);
  return connected;
}

void closeSocket(int fd) {
  close(fd);
}

std::string lastSystemError() {
  return std::strerror(errno);
}

namespace {

bool writeAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

std::string firstLine(const char* path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

bool writePrivateFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A temporary file left by an earlier run keeps its mode on O_CREAT: narrow it.
  bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, text);
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    std::remove(temporary.c_str());
    errno = saved;
    return false;
  }
  return true;
}

PrivateAppendFile::~PrivateAppendFile() {
  close();
}

bool PrivateAppendFile::open(const std::string& path) {
  close();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (fchmod(fd, 0600) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  handle_ = fd;
  return true;
}

bool PrivateAppendFile::isOpen() const {
  return handle_ >= 0;
}

bool PrivateAppendFile::append(const std::string& text) {
  return handle_ >= 0 && writeAll(static_cast<int>(handle_), text);
}

void PrivateAppendFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::string makePrivateTemporaryFolder(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp makes it with mode 0700.
  if (mkdtemp(&pattern[0]) == nullptr) return std::string();
  return pattern;
}

bool removeEmptyFolder(const std::string& path) {
  return rmdir(path.c_str()) == 0;
}

bool makeFolder(const std::string& path) {
  return mkdir(path.c_str(), 0700) == 0;
}

bool filesInFolder(const std::string& folder, const std::string& suffix,
                   std::vector<std::string>* names) {
  names->clear();
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat info {};
    if (name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 ||
        stat(joinPath(folder, name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      continue;
    }
    names->push_back(name);
  }
  closedir(dir);
  std::sort(names->begin(), names->end());
  return true;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

void writeStandardStreamsAsIs() {}

bool standardErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

bool utcTime(std::time_t seconds, std::tm* utc) {
  return gmtime_r(&seconds, utc) != nullptr;
}

int64_t currentProcessId() {
  return static_cast<int64_t>(getpid());
}

std::string machineId() {
  return firstLine("/etc/machine-id");
}

std::string machineName() {
  char name[256] = {0};
  return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

void systemNameAndVersion(std::string* name, std::string* version) {
  utsname system{};
  const bool known = uname(&system) == 0;
  *name = known ? system.sysname : "unknown";
  *version = known ? system.release : "unknown";
}

std::string whyCannotListen(const std::string& address, int port) {
  sockaddr_storage storage{};
  const int length = socketAddressOf(address, port, &storage);
  if (length == 0) return "not a numeric address";
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  std::string problem = "unknown reason";
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    problem = errno == EADDRINUSE ? "the port is in use" : std::strerror(errno);
  }
  close(fd);
  return problem;
}

int listenOnFreePort(const std::string& address, int* port) {
  sockaddr_storage storage{};
  socklen_t length = static_cast<socklen_t>(socketAddressOf(address, 0, &storage));
  if (length == 0) {
    errno = EINVAL;
    return -1;
  }
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setExclusiveListenerOptions(fd);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  *port = storage.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(storage).sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port);
  return fd;
}

int acceptWithin(int listener, int milliseconds, int ioSeconds) {
  pollfd wait = {listener, POLLIN, 0};
  if (poll(&wait, 1, milliseconds) != 1) return -1;
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  timeval limit{ioSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

void setExclusiveListenerOptions(intptr_t socket) {
  // SO_REUSEADDR alone lets a restart reuse a port whose old connections linger, and still
  // refuses a port that has a listener (SO_REUSEPORT would not).
  int yes = 1;
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool connectionFaultsAvailable() {
  return true;
}

intptr_t findConnection(int localPort, int remotePort) {
  // Bounded by the descriptors a process may have open, and by 65536.
  struct rlimit limit {};
  int highest = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    highest = static_cast<int>(limit.rlim_cur < 65536 ? limit.rlim_cur : 65536);
  }
  for (int fd = 0; fd < highest; ++fd) {
    sockaddr_storage local{}, remote{};
    socklen_t localSize = sizeof local, remoteSize = sizeof remote;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) {
      continue;
    }
    auto port = [](const sockaddr_storage& a) {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      }
      return static_cast<uint16_t>(0);
    };
    if (port(local) == localPort && port(remote) == remotePort) return fd;
  }
  return -1;
}

void endConnection(intptr_t socket, const std::string& raw, ConnectionEnd how) {
  const int fd = static_cast<int>(socket);
  for (size_t sent = 0; sent < raw.size();) {
    const ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (how == ConnectionEnd::kReset) {
    // Linux aborts a connected TCP socket that is connected to AF_UNSPEC: a reset, and the
    // descriptor stays its owner's to close.
    struct linger abort {
      1, 0
    };
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    if (connect(fd, &none, sizeof none) == 0) return;
  }
  shutdown(fd, SHUT_RDWR);
}

const char* stopRequestKeys() {
  return "Ctrl-C or SIGTERM";
}

void prepareStopRequests() {
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void waitForStopRequest() {
  const sigset_t signals = stopSignals();
  int received = 0;
  sigwait(&signals, &received);
}

}  // namespace vqxcli
