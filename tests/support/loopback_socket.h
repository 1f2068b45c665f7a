// Plain TCP on 127.0.0.1 for the suites' own small peers and port probes, the same on POSIX and
// on Windows (Winsock, started by the first socket made here).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vqxtest {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // SOCKET, without winsock2.h in every suite
inline constexpr SocketHandle kNoSocket = ~static_cast<SocketHandle>(0);
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

SocketHandle openTcpSocket();  // kNoSocket on failure
void closeSocket(SocketHandle socket);
// Binds to 127.0.0.1 on a port the OS picks, listening when `listen` (backlog 1); returns the
// port, or -1.
int bindLoopback(SocketHandle socket, bool listen);
SocketHandle acceptOne(SocketHandle listener);  // kNoSocket on failure
bool waitReadable(SocketHandle socket, int milliseconds);
// One recv; the byte count, 0 at end of stream, negative on failure.
long receiveSome(SocketHandle socket, char* buffer, std::size_t size);
// Sends every byte (no SIGPIPE on a closed peer), then shuts the sending side.
void sendAndShutdown(SocketHandle socket, const char* data, std::size_t size);

}  // namespace vqxtest
