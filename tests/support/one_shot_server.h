// A loopback listener that answers one connection with fixed bytes and closes it: for answers
// the test service does not produce (a body after a final 1xx status line), and for a server
// that never sends "100 Continue". It reads the request head, then the body its
// Content-Length announces, and notes how long the body's first byte took to follow the head.
// Bounded: it waits at most kWaitMs for the client, for the head and for each piece of the body.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "loopback_socket.h"

namespace vqxtest {

// `text` with A-Z as a-z: header names compare without case.
std::string asciiLower(std::string text);

class OneShotServer {
 public:
  explicit OneShotServer(std::string reply);
  ~OneShotServer();
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Read after the call returned.
  const std::string& requestHead() const { return head_; }
  const std::string& requestBody() const { return body_; }
  // From the end of the head to the first byte of the body: a pause before it is a client
  // waiting for "100 Continue". Zero when there was no body.
  std::chrono::steady_clock::duration bodyDelay() const { return bodyDelay_; }

 private:
  static constexpr int kWaitMs = 5000;
  void serve();

  std::string reply_;
  std::string head_;
  std::string body_;
  std::chrono::steady_clock::duration bodyDelay_{};
  SocketHandle listener_ = kNoSocket;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace vqxtest
