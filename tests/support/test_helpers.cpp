// The suites' small helpers: files and folders, process CPU time, loopback ports, environment
// variables and captured standard error.
#include "test_helpers.h"

#ifdef _WIN32
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "loopback_socket.h"

namespace vqxtest {

std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

double processCpuSeconds() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  // A FILETIME splits a 64-bit count of 100 ns units into two halves. Ten million units make a
  // second, so a low half of 25,000,000 with a zero high half gives 2.5.
  auto seconds = [](const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                               t.dwLowDateTime) /
           1e7;
  };
  return seconds(kernel) + seconds(user);
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
#endif
}

int freeLoopbackPort() {
  const SocketHandle socket = openTcpSocket();
  const int port = bindLoopback(socket, false);
  // Closed before the result is checked, so the throw below leaves no socket open.
  closeSocket(socket);
  if (port <= 0) throw std::runtime_error("no free loopback port");
  return port;
}

void setEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

void unsetEnvironment(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");  // an empty value removes the variable
#else
  unsetenv(name);
#endif
}

std::string makeTemporaryFolder(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path folder = fs::temp_directory_path() /
                            (prefix + "-" + std::to_string(random()) + std::to_string(attempt));
    std::error_code error;
    // create_directory returns false for a folder that already exists, so a name clash leads to
    // another attempt and the caller gets only a folder made here.
    if (fs::create_directory(folder, error)) return folder.string();
  }
  return "";
}

std::string captureStderr(const std::function<void()>& work) {
  constexpr int kStderr = 2;
  // Text buffered before the call must go to the old standard error, not into the capture.
  std::fflush(stderr);
  std::string pattern = (std::filesystem::temp_directory_path() / "vqx-stderr-XXXXXX").string();
  // mkstemp writes the chosen name over the X's, so it needs a writable, terminated buffer rather
  // than the string itself.
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  const int file = mkstemp(path.data());
  const int saved = dup(kStderr);
  dup2(file, kStderr);
  work();
  // Flushed while descriptor 2 still points at the file; otherwise text that `work` left in the
  // buffer would miss the capture.
  std::fflush(stderr);
  dup2(saved, kStderr);
  close(saved);
  close(file);
  std::string text = readTextFile(path.data());
  std::remove(path.data());
  return text;
}

std::string base64(const std::string& bytes, bool urlSafeUnpadded) {
  const char* alphabet = urlSafeUnpadded
                             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each three bytes become one 24-bit number, cut into four 6-bit indexes from the top: "Man" is
  // 0x4D616E, giving 19, 22, 5, 46 and so "TWFu". Writing `i + 2 < size` avoids the unsigned wrap
  // that `size - 2` would have on short input. The casts keep bytes from 0x80 up from being
  // sign-extended into their neighbours' bits.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two characters and two the three: "M" becomes "TQ==" and "Ma" becomes
  // "TWE=", or "TQ" and "TWE" in the unpadded form.
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (!urlSafeUnpadded) out += rest == 2 ? "=" : "==";
  }
  return out;
}

RestErrorInfo patternedErrorRecord(char fill) {
  RestErrorInfo info;
  std::memset(&info, fill, sizeof info);
  // The fill leaves no terminator in the texts, so each gets one in its last byte; reading a text
  // that was never written then stops inside its field.
  info.message[sizeof info.message - 1] = '\0';
  info.requestId[sizeof info.requestId - 1] = '\0';
  info.apiError.message[sizeof info.apiError.message - 1] = '\0';
  info.apiError.developerMessage[sizeof info.apiError.developerMessage - 1] = '\0';
  info.status = 12345;
  info.apiError.code = 777;
  info.apiError.status = 888;
  return info;
}

}  // namespace vqxtest
