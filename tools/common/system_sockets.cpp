// The socket addresses of system.h, the same on both systems but for their headers.
#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "system.h"

namespace vqxcli {

bool parseIpAddress(const std::string& text, unsigned char bytes[16], bool* isV6) {
  *isV6 = text.find(':') != std::string::npos;
  return inet_pton(*isV6 ? AF_INET6 : AF_INET, text.c_str(), bytes) == 1;
}

int socketAddressOf(const std::string& address, int port, sockaddr_storage* storage) {
  unsigned char bytes[16];
  bool v6 = false;
  if (!parseIpAddress(address, bytes, &v6)) return 0;
  *storage = sockaddr_storage{};
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&a->sin6_addr, bytes, 16);
    return static_cast<int>(sizeof *a);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(storage);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&a->sin_addr, bytes, 4);
  return static_cast<int>(sizeof *a);
}

}  // namespace vqxcli
