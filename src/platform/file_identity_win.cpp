// A file's identity on Windows: volume serial, file index, size and write and change times,
// from a handle opened for attributes only.
#include <windows.h>

#include <string>

#include "platform/file_identity.h"

namespace vqx::platform {
namespace {

// The path as a wide string: UTF-8 when it is valid UTF-8 (as OpenSSL reads file names),
// else the ANSI code page.
std::wstring widePath(const char* path) {
  for (UINT codePage : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
    const DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
    const int length = MultiByteToWideChar(codePage, flags, path, -1, nullptr, 0);
    if (length <= 0) continue;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(codePage, flags, path, -1, &wide[0], length) == length) {
      wide.resize(static_cast<std::size_t>(length - 1));
      return wide;
    }
  }
  return std::wstring();
}

constexpr uint64_t kTicksPerSecond = 10000000;  // FILETIME counts 100 ns steps

int64_t seconds(LARGE_INTEGER ticks) {
  return static_cast<int64_t>(static_cast<uint64_t>(ticks.QuadPart) / kTicksPerSecond);
}
int64_t nanoseconds(LARGE_INTEGER ticks) {
  return static_cast<int64_t>(static_cast<uint64_t>(ticks.QuadPart) % kTicksPerSecond) * 100;
}

// From an open handle: the volume and file index, the size, and the write and change times.
bool identityOf(HANDLE file, FileIdentity& identity) noexcept {
  // Only a file on a disk: a named pipe, NUL or another device is nothing to be read, and a
  // read of it may wait for ever.
  if (GetFileType(file) != FILE_TYPE_DISK) return false;
  FILE_BASIC_INFO times{};
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times) == 0 ||
      GetFileInformationByHandle(file, &information) == 0 ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  identity.device = information.dwVolumeSerialNumber;
  identity.file =
      (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  identity.size =
      (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  identity.modifiedSeconds = seconds(times.LastWriteTime);
  identity.modifiedNanoseconds = nanoseconds(times.LastWriteTime);
  identity.changedSeconds = seconds(times.ChangeTime);
  identity.changedNanoseconds = nanoseconds(times.ChangeTime);
  return true;
}

// Every kind of sharing, so that a process renaming over the file meanwhile is not refused;
// closed at once. A folder does not open without FILE_FLAG_BACKUP_SEMANTICS.
HANDLE openShared(const std::wstring& path, DWORD access) noexcept {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool readFileIdentity(const char* path, FileIdentity& identity) noexcept {
  identity = FileIdentity{};
  if (path == nullptr) return false;
  try {
    const std::wstring wide = widePath(path);
    if (wide.empty()) return false;
    // The change time needs a handle; attributes only.
    const HANDLE file = openShared(wide, FILE_READ_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool read = identityOf(file, identity);
    CloseHandle(file);
    if (!read) identity = FileIdentity{};
    return read;
  } catch (...) {
    return false;
  }
}

FileRead readWholeFile(const char* path, std::size_t maxBytes, std::string& bytes,
                       FileIdentity& identity) noexcept {
  bytes.clear();
  identity = FileIdentity{};
  if (path == nullptr) return FileRead::kFailed;
  FileRead result = FileRead::kFailed;
  HANDLE file = INVALID_HANDLE_VALUE;
  try {
    const std::wstring wide = widePath(path);
    if (wide.empty()) return FileRead::kFailed;
    file = openShared(wide, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) {
      return GetLastError() == ERROR_SHARING_VIOLATION ? FileRead::kBusy : FileRead::kFailed;
    }
    // The type is checked on the open handle before anything is read.
    if (identityOf(file, identity) && identity.size <= maxBytes) {
      char buffer[16384];
      for (;;) {
        DWORD got = 0;
        if (ReadFile(file, buffer, sizeof buffer, &got, nullptr) == 0) break;
        if (got == 0) {
          result = FileRead::kRead;
          break;
        }
        if (got > maxBytes - bytes.size()) break;
        bytes.append(buffer, got);
      }
    }
  } catch (...) {
    result = FileRead::kFailed;  // out of memory
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (result != FileRead::kRead) bytes.clear();
  return result;
}

}  // namespace vqx::platform
