// Running a program of the build on Windows: CreateProcess, its output collected, bounded in
// time, stopped by its own handle.
#include <windows.h>

#include <thread>

#include "program_runner.h"

namespace vqxtest {
namespace {

std::wstring wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  }
  return out;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it has
// blanks or quotes or is empty, backslashes doubled only before a quote.
void appendArgument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// Windows' variable names ignore case.
bool sameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring environmentBlockWith(const std::map<std::string, std::string>& extra) {
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* e = strings; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
    const std::wstring entry = e;
    // Entries such as "=C:=C:\..." (the per-drive folders) have an empty name before the '='.
    const std::wstring name = entry.substr(0, entry.find(L'=', 1));
    bool replaced = sameName(name.substr(0, 4), L"VQX_");
    for (const auto& item : extra) replaced = replaced || sameName(name, wide(item.first));
    if (!replaced) block += entry + L'\0';
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  for (const auto& item : extra) block += wide(item.first) + L'=' + wide(item.second) + L'\0';
  block += L'\0';
  return block;
}

std::wstring programPath(const std::string& path) {
  const std::wstring given = wide(path);
  const bool absolute = given.size() > 2 && (given[1] == L':' || given.rfind(L"\\\\", 0) == 0);
  if (absolute) return given;
  wchar_t self[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  std::wstring folder(self, n);
  folder.erase(folder.find_last_of(L"\\/") + 1);
  return folder + given;
}

void readAll(HANDLE pipe, std::string* into) {
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) into->append(buffer, n);
}

struct Handle {
  HANDLE value = nullptr;
  ~Handle() { reset(); }
  void reset() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) CloseHandle(value);
    value = nullptr;
  }
};

}  // namespace

const char* nullDevice() {
  return "NUL";
}

ProgramResult runProgram(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extra, int limitSeconds,
                         const std::string& input) {
  ProgramResult result;
  if (args.empty() || input.size() > 4096) return result;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(&inRead.value, &inWrite.value, &inherit, 8192) ||
      !CreatePipe(&outRead.value, &outWrite.value, &inherit, 0) ||
      !CreatePipe(&errRead.value, &errWrite.value, &inherit, 0)) {
    return result;
  }
  // The child gets only its ends.
  SetHandleInformation(inWrite.value, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead.value, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead.value, HANDLE_FLAG_INHERIT, 0);
  DWORD written = 0;
  // Small enough for the pipe's buffer: written whole before the child starts.
  if (!input.empty() && (!WriteFile(inWrite.value, input.data(), static_cast<DWORD>(input.size()),
                                    &written, nullptr) ||
                         written != input.size())) {
    return result;
  }
  inWrite.reset();

  const std::wstring program = programPath(args[0]);
  std::wstring line;
  appendArgument(line, program);
  for (size_t i = 1; i < args.size(); ++i) appendArgument(line, wide(args[i]));
  std::wstring environment = environmentBlockWith(extra);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead.value;
  startup.hStdOutput = outWrite.value;
  startup.hStdError = errWrite.value;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, &environment[0], nullptr,
                      &startup, &process)) {
    return result;
  }
  Handle child, thread;
  child.value = process.hProcess;
  thread.value = process.hThread;
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  std::thread outReader(readAll, outRead.value, &result.out);
  std::thread errReader(readAll, errRead.value, &result.err);
  const bool ended =
      WaitForSingleObject(child.value, static_cast<DWORD>(limitSeconds) * 1000) == WAIT_OBJECT_0;
  if (!ended) {
    TerminateProcess(child.value, 1);
    WaitForSingleObject(child.value, 10000);
  }
  // The pipes close with the child (it starts no programs of its own).
  outReader.join();
  errReader.join();
  DWORD code = 0;
  if (ended && GetExitCodeProcess(child.value, &code)) result.exitCode = static_cast<int>(code);
  return result;
}

}  // namespace vqxtest
