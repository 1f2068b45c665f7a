// A TLS listener of the emulator's own, beside the HTTP server, for the one fault that server
// cannot make: an answer whose body runs to the end of the connection (no Content-Length, no
// chunks) and a connection then closed without TLS's close_notify. A client that takes such
// an end for a whole answer takes a cut one for whole too. Each connection carries one
// request, read within a few seconds and a bounded size.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "stubs.h"

namespace vqxemu {

struct RawAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  bool cut = false;  // half of the body, then the close
};

class RawTlsListener {
 public:
  using Answerer = std::function<RawAnswer(const SeenRequest&)>;
  RawTlsListener() = default;
  ~RawTlsListener();
  RawTlsListener(const RawTlsListener&) = delete;
  RawTlsListener& operator=(const RawTlsListener&) = delete;

  // Listens on `address` (a port the system picks) with the certificate and key; false with
  // the reason in *error.
  bool start(const std::string& address, X509* certificate, EVP_PKEY* key, Answerer answer,
             std::string* error);
  void stop();
  int port() const { return port_; }

 private:
  void serve(int connection);

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  Answerer answer_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vqxemu
