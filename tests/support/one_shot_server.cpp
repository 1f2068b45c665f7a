// OneShotServer: one loopback connection answered with fixed bytes, then closed.
#include "one_shot_server.h"

#include <cstdlib>
#include <utility>

namespace vqxtest {

// Works on ASCII letters alone, whatever the locale, and keeps the length, so a position found in
// the result is valid in the original text too.
std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

namespace {

// A longer announced body is not read at all, though the reply still goes out.
constexpr std::size_t kMaxBody = 8u * 1024 * 1024;

// The Content-Length of a request head, 0 when it names none.
std::size_t announcedLength(const std::string& head) {
  const std::string lower = asciiLower(head);
  // The leading line break ties the match to the start of a header line, so X-Content-Length is
  // not taken for it.
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the searched text: 2 for the line break, 14 for the name, 1 for the colon.
  // strtoull skips the space after it and stops at the line's end.
  return static_cast<std::size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
}

}  // namespace

OneShotServer::OneShotServer(std::string reply) : reply_(std::move(reply)) {
  listener_ = openTcpSocket();
  port_ = bindLoopback(listener_, true);
  if (port_ < 0) return;
  thread_ = std::thread([this] { serve(); });
}

// The join comes first because serve() still uses the listener. Without a client it lasts until
// kWaitMs runs out.
OneShotServer::~OneShotServer() {
  if (thread_.joinable()) thread_.join();
  closeSocket(listener_);
}

void OneShotServer::serve() {
  if (!waitReadable(listener_, kWaitMs)) return;
  const SocketHandle connection = acceptOne(listener_);
  if (connection == kNoSocket) return;
  std::string received;
  char buffer[16384];
  std::size_t headEnd = std::string::npos;
  for (int reads = 0; reads < 64 && headEnd == std::string::npos; ++reads) {
    if (!waitReadable(connection, kWaitMs)) break;
    const long n = receiveSome(connection, buffer, sizeof(buffer));
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    headEnd = received.find("\r\n\r\n");
  }
  const auto headSeen = std::chrono::steady_clock::now();
  if (headEnd != std::string::npos) {
    // The 4 keeps the blank line with the head; bytes that came in the same read already belong to
    // the body.
    head_ = received.substr(0, headEnd + 4);
    body_ = received.substr(headEnd + 4);
    const std::size_t wanted = announcedLength(head_);
    bool firstSeen = !body_.empty();
    if (firstSeen) bodyDelay_ = std::chrono::steady_clock::duration::zero();
    // At least one byte a read: the count of reads is bounded by the body's size.
    for (std::size_t reads = 0; body_.size() < wanted && wanted <= kMaxBody && reads < kMaxBody;
         ++reads) {
      if (!waitReadable(connection, kWaitMs)) break;
      const long n = receiveSome(connection, buffer, sizeof(buffer));
      if (n <= 0) break;
      // Only the first piece sets the delay; later ones would measure the transfer instead.
      if (!firstSeen) bodyDelay_ = std::chrono::steady_clock::now() - headSeen;
      firstSeen = true;
      body_.append(buffer, static_cast<std::size_t>(n));
    }
  } else {
    head_ = received;
  }
  sendAndShutdown(connection, reply_.data(), reply_.size());
  closeSocket(connection);
}

}  // namespace vqxtest
