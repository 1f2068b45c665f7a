// Windows form of the process list: a Toolhelp snapshot of the running processes.
// windows.h must come first: the other system headers use its types.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <string>

#include "platform/process_list.h"

namespace vqx::platform {

int terminateProcessesByName(const std::string& exeName) noexcept {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  int stopped = 0;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (lstrcmpiA(entry.szExeFile, exeName.c_str()) != 0) continue;
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;  // ended meanwhile, or another user's
    if (TerminateProcess(process, 0)) ++stopped;
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return stopped;
}

}  // namespace vqx::platform
