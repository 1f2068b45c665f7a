// Running a program of the build on Windows: CreateProcess, its output collected, bounded in
// time, stopped by its own handle.
#include <windows.h>

#include <thread>

#include "program_runner.h"
#include "system_win.h"

namespace vqxtest {
namespace {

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
    for (const auto& item : extra)
      replaced = replaced || sameName(name, vqxcli::toUtf16(item.first));
    if (!replaced) block += entry + L'\0';
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  for (const auto& item : extra)
    block += vqxcli::toUtf16(item.first) + L'=' + vqxcli::toUtf16(item.second) + L'\0';
  block += L'\0';
  return block;
}

std::wstring programPath(const std::string& path) {
  const std::wstring given = vqxcli::toUtf16(path);
  const bool absolute = given.size() > 2 && (given[1] == L':' || given.rfind(L"\\\\", 0) == 0);
  if (absolute) return given;
  wchar_t self[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  std::wstring folder(self, n);
  folder.erase(folder.find_last_of(L"\\/") + 1);
  return folder + given;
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

struct RunningProgram::System {
  Handle process;
  DWORD id = 0;
  std::thread outReader;
  std::thread errReader;
};

RunningProgram::RunningProgram() = default;

RunningProgram::~RunningProgram() {
  end();
}

bool RunningProgram::launch(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& extra,
                            const std::string& input, bool stoppable) {
  if (system_ != nullptr || args.empty() || input.size() > 4096) return false;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(&inRead.value, &inWrite.value, &inherit, 8192) ||
      !CreatePipe(&outRead.value, &outWrite.value, &inherit, 0) ||
      !CreatePipe(&errRead.value, &errWrite.value, &inherit, 0)) {
    return false;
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
    return false;
  }
  inWrite.reset();

  const std::wstring program = programPath(args[0]);
  std::wstring line;
  appendArgument(line, program);
  for (size_t i = 1; i < args.size(); ++i) appendArgument(line, vqxcli::toUtf16(args[i]));
  std::wstring environment = environmentBlockWith(extra);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = inRead.value;
  startup.hStdOutput = outWrite.value;
  startup.hStdError = errWrite.value;
  // A console of its own, not a new process group: Ctrl-C does not reach a process that heads
  // a group of its own, and Wine 8.0 sends no other console event (Ctrl-Break fails there).
  const DWORD console = stoppable ? CREATE_NEW_CONSOLE : CREATE_NO_WINDOW;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | console, &environment[0], nullptr, &startup,
                      &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  system_.reset(new System);
  system_->process.value = process.hProcess;
  system_->id = process.dwProcessId;
  pid_ = static_cast<int64_t>(process.dwProcessId);
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  openStreams_ = 2;
  auto reader = [this](HANDLE pipe, bool error) {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      received(error, buffer, n, false);
    }
    CloseHandle(pipe);
    received(error, nullptr, 0, true);
  };
  // The readers own the read ends from here.
  system_->outReader = std::thread(reader, outRead.value, false);
  outRead.value = nullptr;
  system_->errReader = std::thread(reader, errRead.value, true);
  errRead.value = nullptr;
  return true;
}

bool RunningProgram::requestStop() {
  if (system_ == nullptr) return false;
  // The helper attaches to the child's console and presses Ctrl-C there, as a user would; it
  // inherits nothing, so the child's pipes still close with the child alone.
  const std::wstring helper = programPath("vqx_console_interrupt.exe");
  std::wstring line;
  appendArgument(line, helper);
  appendArgument(line, std::to_wstring(system_->id));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(helper.c_str(), &line[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  Handle sender;
  sender.value = process.hProcess;
  if (WaitForSingleObject(sender.value, 10000) != WAIT_OBJECT_0) {
    TerminateProcess(sender.value, 1);
    return false;
  }
  DWORD code = 1;
  return GetExitCodeProcess(sender.value, &code) && code == 0;
}

bool RunningProgram::waitForEnd(int seconds, int* exitCode) {
  if (system_ == nullptr || system_->process.value == nullptr) return false;
  if (WaitForSingleObject(system_->process.value, static_cast<DWORD>(seconds) * 1000) !=
      WAIT_OBJECT_0) {
    return false;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(system_->process.value, &code)) return false;
  *exitCode = static_cast<int>(code);
  return true;
}

void RunningProgram::end() {
  if (system_ == nullptr) return;
  if (WaitForSingleObject(system_->process.value, 0) != WAIT_OBJECT_0) {
    TerminateProcess(system_->process.value, 1);
    WaitForSingleObject(system_->process.value, 10000);
  }
  // The pipes close with the child (it starts no programs of its own).
  system_->outReader.join();
  system_->errReader.join();
  system_.reset();
}

}  // namespace vqxtest
