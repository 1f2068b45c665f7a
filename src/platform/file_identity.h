// What tells one version of a file from another without reading it: the file system's
// identity of the file (device and inode, or volume and file index), its size, and the times
// of its last write and of its last change. A file replaced by rename gets a new identity; one
// rewritten in place a new change time, even when its size and its write time were put back;
// so does one whose permissions changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vqx::platform {

struct FileIdentity {
  uint64_t device = 0;  // POSIX: st_dev; Windows: the volume's serial number
  uint64_t file = 0;    // POSIX: st_ino; Windows: the file index
  uint64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;  // Windows: in steps of 100 ns
  int64_t changedSeconds = 0;       // POSIX: st_ctime; Windows: ChangeTime
  int64_t changedNanoseconds = 0;

  bool operator==(const FileIdentity& other) const noexcept {
    return device == other.device && file == other.file && size == other.size &&
           modifiedSeconds == other.modifiedSeconds &&
           modifiedNanoseconds == other.modifiedNanoseconds &&
           changedSeconds == other.changedSeconds && changedNanoseconds == other.changedNanoseconds;
  }
  bool operator!=(const FileIdentity& other) const noexcept { return !(*this == other); }
};

// False when the path names nothing that can be looked at (no such file, no access) or
// something other than a regular file (a folder, a FIFO or named pipe, a device, a socket);
// the identity is then all zero. Never waits for another process.
bool readFileIdentity(const char* path, FileIdentity& identity) noexcept;

enum class FileRead {
  kRead,
  // Windows: another process holds the file in a way that excludes readers, as one that
  // renames over it does for a moment, whatever the sharing flags of the reader. Never on
  // POSIX.
  kBusy,
  kFailed,  // no such file, no access, not a regular file, larger than asked for
};

// Reads the whole file at `path`, at most `maxBytes`, into `bytes`, and the identity of the
// very file that was read. Opens without waiting and reads nothing from what is not a regular
// file, so that a FIFO or a device never holds the caller.
FileRead readWholeFile(const char* path, std::size_t maxBytes, std::string& bytes,
                       FileIdentity& identity) noexcept;

}  // namespace vqx::platform
