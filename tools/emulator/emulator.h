// The local emulator of the service: the request handling of service.h behind an HTTPS (or,
// on request, plain HTTP) listener on a loopback address, with a CA and certificate made at
// start. Used by the vqx-emulator program, by `vqx demo` (in-process) and by the tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service.h"

namespace httplib {
class Server;
}

namespace vqxemu {

struct EmulatorOptions {
  std::string bindAddress = "127.0.0.1";  // must be a loopback address
  int port = 0;                           // 0: the system picks one
  bool plainHttp = false;
  std::string runDir;     // folder for ca.pem; a fresh temporary folder (removed at stop) if empty
  ServiceConfig service;  // baseUrl and the public key are filled in by start()
  std::vector<std::pair<std::string, std::string>> users;  // name, password
  // One line per request: method, path (never the query, which can hold a token), status.
  std::function<void(const std::string&)> log;
};

class Emulator {
 public:
  explicit Emulator(EmulatorOptions options);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Makes the TLS material, writes the CA file, binds and starts serving on a thread of its
  // own. Returns false with a reason in *error.
  bool start(std::string* error);
  void stop();

  int port() const { return port_; }
  const std::string& caFile() const { return caFile_; }  // empty with plain HTTP
  std::string baseUrl() const;                           // "https://127.0.0.1:<port>" (or http://)
  // The host argument the library's request exports take for this emulator.
  std::string host() const;
  // The id the tokens of a configured user carry ("" for an unknown name).
  std::string userId(const std::string& name) const;
  Service& service() { return *service_; }

 private:
  EmulatorOptions options_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::vector<std::pair<std::string, std::string>> userIds_;
  int port_ = 0;
  std::string caFile_;
  bool ownRunDir_ = false;
};

bool isLoopbackAddress(const std::string& address);

}  // namespace vqxemu
