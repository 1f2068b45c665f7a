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

}  // namespace

bool readFileIdentity(const char* path, FileIdentity& identity) noexcept {
  identity = FileIdentity{};
  if (path == nullptr) return false;
  try {
    const std::wstring wide = widePath(path);
    if (wide.empty()) return false;
    // By name, without opening the file: a handle, even one that shares everything, makes
    // replacing the file by rename fail while it is open. So there is no volume serial or file
    // index here; a replaced file shows by its size or its time (100 ns steps).
    WIN32_FILE_ATTRIBUTE_DATA information{};
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &information)) return false;
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    constexpr uint64_t kTicksPerSecond = 10000000;  // FILETIME counts 100 ns steps
    const uint64_t ticks =
        (static_cast<uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
        information.ftLastWriteTime.dwLowDateTime;
    identity.size =
        (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    identity.modifiedSeconds = static_cast<int64_t>(ticks / kTicksPerSecond);
    identity.modifiedNanoseconds = static_cast<int64_t>(ticks % kTicksPerSecond) * 100;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vqx::platform
