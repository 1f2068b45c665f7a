// Windows side of system.h. Paths are UTF-8 in the tools and wide here.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#include "system_win.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "system.h"

namespace vqxcli {
namespace {

// The Windows error of the last failed call here; lastSystemError() prefers it to errno.
thread_local DWORD gLastError = 0;

bool failed() {
  gLastError = GetLastError();
  if (gLastError == 0) gLastError = ERROR_GEN_FAILURE;
  return false;
}

// A security descriptor whose protected DACL grants the process's user alone full access: no
// inherited entries, so neither the folder's nor an administrator's defaults widen it.
class PrivateSecurity {
 public:
  bool make() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return failed();
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool got = size != 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!got) return failed();
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = static_cast<LPWSTR>(sid);
    PACL acl = nullptr;
    const DWORD set = SetEntriesInAclW(1, &access, nullptr, &acl);
    if (set != ERROR_SUCCESS) {
      SetLastError(set);
      return failed();
    }
    acl_.reset(acl);
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return failed();
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return true;
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  // Replaces the DACL of an object that already exists.
  bool applyTo(HANDLE handle) {
    const DWORD set = SetSecurityInfo(
        handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        nullptr, nullptr, acl_.get(), nullptr);
    if (set == ERROR_SUCCESS) return true;
    SetLastError(set);
    return failed();
  }

 private:
  struct LocalFreer {
    void operator()(ACL* acl) const { LocalFree(acl); }
  };
  std::vector<unsigned char> user_;
  std::unique_ptr<ACL, LocalFreer> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

bool writeAll(HANDLE file, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - written, 1u << 20));
    DWORD n = 0;
    if (!WriteFile(file, text.data() + written, chunk, &n, nullptr) || n == 0) return failed();
    written += n;
  }
  return true;
}

bool startSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

HANDLE gStopEvent = nullptr;

BOOL WINAPI onConsoleControl(DWORD event) {
  if (gStopEvent == nullptr) return FALSE;
  SetEvent(gStopEvent);
  // For a closing console Windows ends the process once the handler returns: give the main
  // thread a bounded moment to stop the listener and remove its files.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    Sleep(3000);
  }
  return TRUE;
}

}  // namespace

std::wstring toUtf16(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  }
  return out;
}

std::string fromUtf16(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.pop_back();
  return out;
}

bool fileExists(const std::string& path) {
  return GetFileAttributesW(toUtf16(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool fileReadable(const std::string& path) {
  const HANDLE file = CreateFileW(toUtf16(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

std::string absolutePath(const std::string& path) {
  if (path.empty()) return path;
  wchar_t full[MAX_PATH * 4];
  const DWORD n = GetFullPathNameW(toUtf16(path).c_str(), MAX_PATH * 4, full, nullptr);
  if (n == 0 || n >= MAX_PATH * 4) return path;
  return fromUtf16(full);
}

int connectWithin(const std::string& host, const std::string& port, int seconds) {
  if (!startSockets()) return -1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int connected = -1;
  for (addrinfo* at = found; at != nullptr && connected < 0; at = at->ai_next) {
    const SOCKET s = WSASocketW(at->ai_family, at->ai_socktype, at->ai_protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    bool ok = connect(s, at->ai_addr, static_cast<int>(at->ai_addrlen)) == 0;
    if (!ok && WSAGetLastError() == WSAEWOULDBLOCK) {
      WSAPOLLFD wait = {s, POLLWRNORM, 0};
      int error = 0;
      int length = sizeof error;
      ok = WSAPoll(&wait, 1, seconds * 1000) == 1 &&
           getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
           error == 0;
    }
    u_long blocking = 0;
    const DWORD limit = static_cast<DWORD>(seconds) * 1000;
    ok = ok && ioctlsocket(s, FIONBIO, &blocking) == 0 &&
         setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                    sizeof limit) == 0 &&
         setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit),
                    sizeof limit) == 0;
    // OpenSSL takes a socket as an int on Windows too; socket handles fit in 32 bits.
    if (ok) {
      connected = static_cast<int>(s);
    } else {
      closesocket(s);
    }
  }
  freeaddrinfo(found);
  return connected;
}

void closeSocket(int fd) {
  closesocket(static_cast<SOCKET>(fd));
}

std::string lastSystemError() {
  const DWORD error = gLastError;
  gLastError = 0;
  if (error == 0) return std::strerror(errno);
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string message = n > 0 && text != nullptr ? fromUtf16(text) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? "Windows error " + std::to_string(error) : message;
}

bool writePrivateFile(const std::string& path, const std::string& text) {
  gLastError = 0;
  PrivateSecurity security;
  if (!security.make()) return false;
  const std::wstring target = toUtf16(path);
  const std::wstring temporary = toUtf16(path + ".tmp");
  // The ACL is given only to a file that is created: one left behind by an earlier run goes.
  DeleteFileW(temporary.c_str());
  const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security.attributes(),
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failed();
  bool ok = writeAll(file, text);
  ok = (CloseHandle(file) != 0 || failed()) && ok;
  // std::rename does not replace an existing file on Windows.
  if (!ok || !(MoveFileExW(temporary.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ||
               failed())) {
    const DWORD saved = gLastError;
    DeleteFileW(temporary.c_str());
    gLastError = saved;
    return false;
  }
  return true;
}

PrivateAppendFile::~PrivateAppendFile() {
  close();
}

bool PrivateAppendFile::open(const std::string& path) {
  close();
  gLastError = 0;
  PrivateSecurity security;
  if (!security.make()) return false;
  const HANDLE file = CreateFileW(
      toUtf16(path).c_str(), FILE_APPEND_DATA | WRITE_DAC | READ_CONTROL, FILE_SHARE_READ,
      security.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failed();
  // OPEN_ALWAYS ignores the ACL for a file that existed: set it on that one.
  if (GetLastError() == ERROR_ALREADY_EXISTS && !security.applyTo(file)) {
    const DWORD saved = gLastError;
    CloseHandle(file);
    gLastError = saved;
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(file);
  return true;
}

bool PrivateAppendFile::isOpen() const {
  return handle_ != -1;
}

bool PrivateAppendFile::append(const std::string& text) {
  return handle_ != -1 && writeAll(reinterpret_cast<HANDLE>(handle_), text);
}

void PrivateAppendFile::close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

std::string makePrivateTemporaryFolder(const std::string& prefix) {
  gLastError = 0;
  wchar_t folder[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
  if (n == 0 || n > MAX_PATH) {
    failed();
    return std::string();
  }
  PrivateSecurity security;
  if (!security.make()) return std::string();
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    const std::string path = joinPath(fromUtf16(folder), prefix + suffix);
    if (CreateDirectoryW(toUtf16(path).c_str(), security.attributes())) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  failed();
  return std::string();
}

bool removeEmptyFolder(const std::string& path) {
  return RemoveDirectoryW(toUtf16(path).c_str()) != 0 || failed();
}

bool makeFolder(const std::string& path) {
  return CreateDirectoryW(toUtf16(path).c_str(), nullptr) != 0;
}

bool filesInFolder(const std::string& folder, const std::string& suffix,
                   std::vector<std::string>* names) {
  names->clear();
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(toUtf16(joinPath(folder, "*")).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::string name = fromUtf16(found.cFileName);
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names->push_back(name);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names->begin(), names->end());
  return true;
}

std::string folderOf(const std::string& path) {
  const size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? std::string() : path.substr(0, separator);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + name;
  return folder + "\\" + name;
}

void writeStandardStreamsAsIs() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool standardErrorIsTerminal() {
  // _isatty is true for the NUL device too; a console handle has a console mode.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool utcTime(std::time_t seconds, std::tm* utc) {
  return gmtime_s(utc, &seconds) == 0;
}

int64_t currentProcessId() {
  return static_cast<int64_t>(GetCurrentProcessId());
}

std::string machineId() {
  wchar_t guid[64];
  DWORD size = sizeof guid;
  const LSTATUS got =
      RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, guid, &size);
  return got == ERROR_SUCCESS ? fromUtf16(guid) : std::string();
}

std::string machineName() {
  wchar_t name[256];
  DWORD size = 256;
  return GetComputerNameExW(ComputerNameDnsHostname, name, &size) ? fromUtf16(name) : std::string();
}

void systemNameAndVersion(std::string* name, std::string* version) {
  *name = "Windows";
  *version = "unknown";
  // GetVersionEx reports what the program's manifest claims; ntdll's call reports the system.
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto call = ntdll == nullptr ? nullptr
                                     : reinterpret_cast<GetVersion>(reinterpret_cast<void*>(
                                           GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (call != nullptr && call(&info) == 0) {
    *version = std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) +
               "." + std::to_string(info.dwBuildNumber);
  }
}

std::string whyCannotListen(const std::string& address, int port) {
  if (!startSockets()) return "the sockets could not be started";
  sockaddr_storage storage{};
  const int length = socketAddressOf(address, port, &storage);
  if (length == 0) return "not a numeric address";
  const SOCKET s = socket(storage.ss_family, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET)
    return "no socket (Windows error " + std::to_string(WSAGetLastError()) + ")";
  std::string problem = "unknown reason";
  setExclusiveListenerOptions(static_cast<intptr_t>(s));
  if (bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    const int error = WSAGetLastError();
    problem = error == WSAEADDRINUSE || error == WSAEACCES
                  ? "the port is in use"
                  : "Windows error " + std::to_string(error);
  }
  closesocket(s);
  return problem;
}

int listenOnFreePort(const std::string& address, int* port) {
  if (!startSockets()) return -1;
  sockaddr_storage storage{};
  int length = socketAddressOf(address, 0, &storage);
  if (length == 0) return -1;
  const SOCKET s = WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  setExclusiveListenerOptions(static_cast<intptr_t>(s));
  if (bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(s, 16) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    gLastError = static_cast<DWORD>(WSAGetLastError());
    closesocket(s);
    return -1;
  }
  *port = storage.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(storage).sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port);
  // Socket handles fit an int on 64-bit Windows too (the same as connectWithin's).
  return static_cast<int>(s);
}

int acceptWithin(int listener, int milliseconds, int ioSeconds) {
  WSAPOLLFD wait = {static_cast<SOCKET>(listener), POLLRDNORM, 0};
  if (WSAPoll(&wait, 1, milliseconds) != 1) return -1;
  const SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  const DWORD limit = static_cast<DWORD>(ioSeconds) * 1000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  return static_cast<int>(s);
}

void setExclusiveListenerOptions(intptr_t socket) {
  // Windows' SO_REUSEADDR would let a second listener take the port over; this refuses one.
  BOOL yes = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&yes), sizeof yes);
}

bool connectionFaultsAvailable() {
  // A socket handle cannot be found from its ports without walking every handle.
  return false;
}

intptr_t findConnection(int, int) {
  return -1;
}

void endConnection(intptr_t, const std::string&, ConnectionEnd) {}

const char* stopRequestKeys() {
  return "Ctrl-C or Ctrl-Break";
}

void prepareStopRequests() {
  if (gStopEvent == nullptr) gStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A program started by one that ignores Ctrl-C (or in a new process group) inherits that:
  // the key the start-up text names must stop it all the same.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void waitForStopRequest() {
  if (gStopEvent == nullptr) prepareStopRequests();
  if (gStopEvent != nullptr) WaitForSingleObject(gStopEvent, INFINITE);
}

}  // namespace vqxcli
