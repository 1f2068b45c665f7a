// Child processes of the suites on POSIX: text files with a mode, free loopback ports, and
// waiting for a child by its PID within a limit.
#include "child_process_posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vqxtest {

void writeTextFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffered text, so the check below also catches an error that appears only
  // at the final write, as well as a failed open.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  // chmod is not filtered by the umask, and it also resets the mode of a file that already
  // existed.
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

bool loopbackPortAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

bool reapedWithin(pid_t pid, std::chrono::milliseconds limit, int* waitStatus) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // waitpid returns 0 while the child still runs. ECHILD means there is no such child left to
    // wait for, which counts as ended, with status still 0.
    if (done == pid || (done < 0 && errno == ECHILD)) {
      if (waitStatus != nullptr) *waitStatus = status;
      return true;
    }
    // Checked after the poll, so a zero limit still polls once. With 50 ms, polls fall at about 0,
    // 20, 40 and 60 ms before false.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vqxtest
