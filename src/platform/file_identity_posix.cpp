// A file's identity on POSIX: stat's device, inode, size and write and change times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_identity.h"

namespace vqx::platform {
namespace {

// Both functions below fill the identity here, so one taken by path and one taken from an open
// file compare equal while the file is unchanged.
void fill(const struct stat& status, FileIdentity& identity) noexcept {
  identity.device = static_cast<uint64_t>(status.st_dev);
  identity.file = static_cast<uint64_t>(status.st_ino);
  identity.size = static_cast<uint64_t>(status.st_size);
  identity.modifiedSeconds = static_cast<int64_t>(status.st_mtim.tv_sec);
  identity.modifiedNanoseconds = static_cast<int64_t>(status.st_mtim.tv_nsec);
  identity.changedSeconds = static_cast<int64_t>(status.st_ctim.tv_sec);
  identity.changedNanoseconds = static_cast<int64_t>(status.st_ctim.tv_nsec);
}

}  // namespace

bool readFileIdentity(const char* path, FileIdentity& identity) noexcept {
  identity = FileIdentity{};
  struct stat status {};
  // stat follows a symbolic link, as opening the file does. Only a regular file is a file
  // here: a folder, a FIFO, a device or a socket is nothing to be read.
  if (path == nullptr || stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  fill(status, identity);
  return true;
}

FileRead readWholeFile(const char* path, std::size_t maxBytes, std::string& bytes,
                       FileIdentity& identity) noexcept {
  bytes.clear();
  identity = FileIdentity{};
  if (path == nullptr) return FileRead::kFailed;
  // Non-blocking: opening a FIFO for reading waits for a writer otherwise, and a device may
  // never answer. The type is checked on the open descriptor, so that what is read is what was
  // checked; on a regular file O_NONBLOCK changes nothing.
  const int file = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file < 0) return FileRead::kFailed;
  FileRead result = FileRead::kFailed;
  struct stat status {};
  try {
    if (fstat(file, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<uint64_t>(status.st_size) <= maxBytes) {
      fill(status, identity);
      char buffer[16384];
      for (;;) {
        const ssize_t got = read(file, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        if (got == 0) {
          result = FileRead::kRead;
          break;
        }
        if (static_cast<std::size_t>(got) > maxBytes - bytes.size()) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
      }
    }
  } catch (...) {
    result = FileRead::kFailed;  // out of memory
  }
  close(file);
  if (result != FileRead::kRead) bytes.clear();
  return result;
}

}  // namespace vqx::platform
