// Windows form of the process list: a Toolhelp snapshot of the running processes.
// windows.h must come first: the other system headers use its types.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <string>

#include "platform/process_list.h"

namespace vqx::platform {
namespace {

// The wide entries are used whatever UNICODE says, so that the names are never squeezed
// through the ANSI code page.
std::wstring widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
  return wide;
}

}  // namespace

int terminateProcessesByName(const std::string& exeName) noexcept {
  try {
    const std::wstring wanted = widen(exeName);
    if (wanted.empty()) return 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    int stopped = 0;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
      // Ordinal, not lstrcmpi: a linguistic comparison depends on the user's locale (in a
      // Turkish one "I" and "i" are different letters).
      if (CompareStringOrdinal(entry.szExeFile, -1, wanted.c_str(), -1, TRUE) != CSTR_EQUAL) {
        continue;
      }
      HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
      if (process == nullptr) continue;  // ended meanwhile, or another user's
      if (TerminateProcess(process, 0)) ++stopped;
      CloseHandle(process);
    }
    CloseHandle(snapshot);
    return stopped;
  } catch (...) {
    return 0;
  }
}

}  // namespace vqx::platform
