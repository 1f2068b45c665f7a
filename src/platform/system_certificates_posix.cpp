// The system's roots on POSIX systems are where every OpenSSL program finds them; the file is
// read here, without blocking, so that a slow one (a FIFO, whose writer may take its time or
// never come) holds only the reader, and only until it is told to stop.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_certificates.h"

namespace vqx::platform {
namespace {

// How often a wait for a FIFO's writer looks at `stop`.
constexpr int kPollSliceMs = 50;

// False for a file past the size cap, one that is neither a regular file nor a FIFO, a FIFO
// not whole in time, or a stop.
bool readRootFile(int file, std::string& bytes, const std::atomic<bool>& stop) {
  struct stat status {};
  if (fstat(file, &status) != 0) return false;
  const bool fifo = S_ISFIFO(status.st_mode);
  if (!fifo && !S_ISREG(status.st_mode)) return false;
  if (!fifo && static_cast<unsigned long long>(status.st_size) > kMaxSystemRootFileBytes) {
    return false;
  }
  const auto giveUpAt = std::chrono::steady_clock::now() + kMaxSystemRootFileWait;
  char buffer[16384];
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return false;
    if (fifo) {
      // A FIFO that no writer has opened yet reads as its end: wait until it is readable or
      // its writer has gone.
      if (std::chrono::steady_clock::now() >= giveUpAt) return false;
      pollfd wanted{file, POLLIN, 0};
      const int ready = poll(&wanted, 1, kPollSliceMs);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
    }
    const ssize_t got = read(file, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (static_cast<std::size_t>(got) > kMaxSystemRootFileBytes - bytes.size()) return false;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

bool readSystemCertificates(SystemCertificates& out, const char* rootFilePath,
                            const std::atomic<bool>& stop) {
  out = SystemCertificates();
  out.openSslDefaults = true;
  if (rootFilePath == nullptr) return true;
  // Non-blocking: opening a FIFO for reading waits for a writer otherwise.
  const int file = open(rootFilePath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // A file that is not there or cannot be opened is no roots, as OpenSSL takes it.
  if (file < 0) return !stop.load(std::memory_order_relaxed);
  bool whole = false;
  try {
    whole = readRootFile(file, out.rootFile, stop);
  } catch (...) {
    close(file);
    out = SystemCertificates();
    throw;
  }
  close(file);
  if (!whole) out = SystemCertificates();
  return whole;
}

}  // namespace vqx::platform
