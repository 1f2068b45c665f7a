#include <sys/stat.h>

#include "platform/file_identity.h"

namespace vqx::platform {

bool readFileIdentity(const char* path, FileIdentity& identity) noexcept {
  identity = FileIdentity{};
  struct stat status {};
  // stat follows a symbolic link, as opening the file does.
  if (path == nullptr || stat(path, &status) != 0) return false;
  identity.device = static_cast<uint64_t>(status.st_dev);
  identity.file = static_cast<uint64_t>(status.st_ino);
  identity.size = static_cast<uint64_t>(status.st_size);
  identity.modifiedSeconds = static_cast<int64_t>(status.st_mtim.tv_sec);
  identity.modifiedNanoseconds = static_cast<int64_t>(status.st_mtim.tv_nsec);
  return true;
}

}  // namespace vqx::platform
