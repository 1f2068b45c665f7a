// Secret input and wiping for vqx.
#include "secrets.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
// Both systems get the same three names, so the reading code below needs no conditional parts.
#define VQX_ISATTY _isatty
#define VQX_READ _read
#define VQX_STDIN 0
#else
#include <termios.h>
#include <unistd.h>
#define VQX_ISATTY isatty
#define VQX_READ read
#define VQX_STDIN STDIN_FILENO
#endif

namespace vqxcli {

void wipe(void* data, size_t size) {
  // Writes through a volatile pointer count as observable, so the compiler has to keep them even
  // when the memory is not read again.
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

void wipe(std::string& text) {
  // The bytes must be overwritten before clear(), which sets the size to 0 and would leave nothing
  // to wipe.
  if (!text.empty()) wipe(&text[0], text.size());
  text.clear();
}

namespace {

// Turns terminal echo off for its lifetime.
class EchoOff {
 public:
  EchoOff() {
#if defined(_WIN32)
    handle_ = GetStdHandle(STD_INPUT_HANDLE);
    if (GetConsoleMode(handle_, &mode_)) {
      active_ = SetConsoleMode(handle_, mode_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
    }
#else
    if (tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // ECHONL still shows the line feed when the user presses Enter, so later output starts on a
      // new line. TCSAFLUSH below also discards what was typed before echo went off.
      quiet.c_lflag |= ECHONL;
      active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
#endif
  }
  ~EchoOff() {
    // Only a change that succeeded is undone; otherwise the saved mode may never have been filled
    // in.
    if (!active_) return;
#if defined(_WIN32)
    SetConsoleMode(handle_, mode_);
#else
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
#endif
  }
  // A copy would restore the terminal a second time, perhaps while the other object still needs
  // echo off.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const {
    return active_;
  }

 private:
  bool active_ = false;
#if defined(_WIN32)
  HANDLE handle_ = nullptr;
  DWORD mode_ = 0;
#else
  termios saved_{};
#endif
};

// One line of standard input, read byte by byte from the descriptor so that no stream buffer
// keeps a copy of it; at most 4096 bytes, the line feed (and a CR before it) dropped.
bool readLine(std::string& secret, std::string* problem) {
  secret.reserve(4096);  // no reallocation may leave a copy behind
  char c = 0;
  bool done = false;
  // The bound equals the reserved size, so the string cannot outgrow its buffer. End of input and
  // a read error both end the loop.
  for (size_t count = 0; count < 4096 && VQX_READ(VQX_STDIN, &c, 1) == 1; ++count) {
    if (c == '\n' || c == '\r') {
      done = true;
      break;
    }
    secret += c;
  }
  wipe(&c, sizeof c);
  // Input that ends without a line feed is accepted if it held any byte. An empty line counts as
  // read, since done is set.
  if (!done && secret.empty()) {
    if (problem != nullptr) *problem = "no input";
    return false;
  }
  return true;
}

}  // namespace

bool readSecret(const char* envName, const std::string& prompt, std::string& secret,
                std::string* problem) {
  wipe(secret);
  const char* fromEnv = std::getenv(envName);
  if (fromEnv != nullptr && fromEnv[0] != '\0') {
    secret = fromEnv;
    return true;
  }
  if (!VQX_ISATTY(VQX_STDIN)) {
    if (problem != nullptr) {
      *problem = std::string("no terminal to ask on: set ") + envName;
    }
    return false;
  }
  // Lives until the function returns, so echo stays off for the whole read and comes back on every
  // path out.
  EchoOff echoOff;
  if (!echoOff.active()) {
    if (problem != nullptr) *problem = std::string("cannot turn echo off: set ") + envName;
    return false;
  }
  // The prompt goes to stderr to keep it out of output that a script captures.
  std::cerr << prompt << std::flush;
  return readLine(secret, problem);
}

bool readSecretLine(std::string& secret, std::string* problem) {
  wipe(secret);
  // An empty line is refused here, although readLine accepts it; the message below replaces the
  // one readLine may have set.
  if (readLine(secret, problem) && !secret.empty()) return true;
  if (problem != nullptr) *problem = "standard input holds no password";
  return false;
}

}  // namespace vqxcli
