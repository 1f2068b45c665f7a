// Loopback TCP sockets for the suites' small peers, on Winsock and on POSIX sockets.
#include "loopback_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vqxtest {

#ifdef _WIN32
namespace {
using socklen_t = int;
constexpr int kNoSignal = 0;  // Winsock raises no signal on a closed peer
constexpr int kShutWrite = SD_SEND;
// SocketHandle is an unsigned integer as wide as SOCKET, so the cast loses nothing. The functions
// shared by both platforms go through native() and need no #ifdef for it.
SOCKET native(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}
}  // namespace

SocketHandle openTcpSocket() {
  // A function-local static, not std::call_once: libstdc++'s call_once keeps its state in
  // emulated TLS, which clang's native TLS of the Windows build does not reach.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  // A failed WSAStartup is not reported separately: socket() then fails too, and the caller gets
  // kNoSocket.
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

void closeSocket(SocketHandle socket) {
  if (socket != kNoSocket) ::closesocket(native(socket));
}

// A result of 1 also covers a hang-up or an error on the socket, so true means the next accept or
// recv will not wait, not that data is there. A timeout (0) and a failed poll (negative) both give
// false.
bool waitReadable(SocketHandle socket, int milliseconds) {
  WSAPOLLFD entry{native(socket), POLLRDNORM, 0};
  return WSAPoll(&entry, 1, milliseconds) == 1;
}
#else
namespace {
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutWrite = SHUT_WR;
int native(SocketHandle socket) {
  return socket;
}
}  // namespace

SocketHandle openTcpSocket() {
  return ::socket(AF_INET, SOCK_STREAM, 0);
}

void closeSocket(SocketHandle socket) {
  if (socket != kNoSocket) ::close(socket);
}

bool waitReadable(SocketHandle socket, int milliseconds) {
  pollfd entry{socket, POLLIN, 0};
  return ::poll(&entry, 1, milliseconds) == 1;
}
#endif

int bindLoopback(SocketHandle socket, bool listen) {
  if (socket == kNoSocket) return -1;
  // The zeroed address leaves the port at 0, which asks the system to choose one. getsockname must
  // therefore come after bind, when it overwrites `address` with the port really taken.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(native(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listen && ::listen(native(socket), 1) != 0) ||
      ::getsockname(native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  return ntohs(address.sin_port);
}

SocketHandle acceptOne(SocketHandle listener) {
  const auto s = ::accept(native(listener), nullptr, nullptr);
#ifdef _WIN32
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
#else
  return s < 0 ? kNoSocket : s;
#endif
}

long receiveSome(SocketHandle socket, char* buffer, std::size_t size) {
  return static_cast<long>(::recv(native(socket), buffer, static_cast<int>(size), 0));
}

void sendAndShutdown(SocketHandle socket, const char* data, std::size_t size) {
  std::size_t sent = 0;
  // send may take only part of the data: with 10 bytes and a first result of 4, the next call
  // starts at data + 4 with 6 left. A failure ends the loop, and the shutdown still follows.
  while (sent < size) {
    const auto n = ::send(native(socket), data + sent, static_cast<int>(size - sent), kNoSignal);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(native(socket), kShutWrite);
}

}  // namespace vqxtest
