// What tells one version of a file from another without reading it: the file system's
// identity of the file and its size and modification time. A file replaced by rename gets a
// new identity; one rewritten in place a new size or time. On Windows only size and time: the
// identity needs an open handle, and an open file cannot be replaced there.
#ifndef VQX_PLATFORM_FILE_IDENTITY_H
#define VQX_PLATFORM_FILE_IDENTITY_H

#include <cstdint>

namespace vqx::platform {

struct FileIdentity {
  uint64_t device = 0;  // POSIX: st_dev; Windows: 0 (looked at by name, never opened)
  uint64_t file = 0;    // POSIX: st_ino; Windows: 0
  uint64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;  // Windows: in steps of 100 ns

  bool operator==(const FileIdentity& other) const noexcept {
    return device == other.device && file == other.file && size == other.size &&
           modifiedSeconds == other.modifiedSeconds &&
           modifiedNanoseconds == other.modifiedNanoseconds;
  }
  bool operator!=(const FileIdentity& other) const noexcept { return !(*this == other); }
};

// False when the path names nothing that can be looked at (no such file, no access); the
// identity is then all zero.
bool readFileIdentity(const char* path, FileIdentity& identity) noexcept;

}  // namespace vqx::platform

#endif
