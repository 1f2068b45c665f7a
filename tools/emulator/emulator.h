// The local emulator of the service: the request handling of service.h behind an HTTPS (or,
// on request, plain HTTP) listener on a loopback address, with a CA and certificate made at
// start. Used by the vqx-emulator program, by `vqx demo` (in-process) and by the tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "faults.h"
#include "raw_tls.h"
#include "request_log.h"
#include "service.h"
#include "stubs.h"
#include "system.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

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
  // A file that gets one JSON line per request (time, method, path, the URL with its secret
  // values masked, status, request id, header names, what answered; never a header value or a
  // body), created with mode 0600.
  std::string journalPath;
  // A control endpoint on the same loopback address (plain HTTP, a port of its own) that
  // takes fault rules from whoever holds its random token.
  bool control = false;
  std::vector<FaultRule> faults;  // rules in force from the start (a scenario)
  std::vector<Stub> stubs;        // stubs in force from the start, and again after a reset
  // Accounts, documents and capabilities to start with (Service::loadData), and whether to
  // write what the service holds back to that file at stop (mode 0600: passwords and keys).
  std::string dataFile;
  std::string dataPassword;  // for users of the file without a password of their own
  bool saveData = false;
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
  // Stops serving; with saveData, writes the data file (false with the reason when that fails).
  bool stop(std::string* error = nullptr);

  int port() const { return port_; }
  const std::string& caFile() const { return caFile_; }  // empty with plain HTTP
  std::string baseUrl() const;                           // "https://127.0.0.1:<port>" (or http://)
  // The host argument the library's request exports take for this emulator.
  std::string host() const;
  // The id the tokens of a configured user carry ("" for an unknown name).
  std::string userId(const std::string& name) const;
  Service& service() { return *service_; }
  FaultPlan& faults() { return faults_; }
  StubStore& stubs() { return stubs_; }
  RequestLog& requests() { return requests_; }
  // The control endpoint's URL and token ("" without one). Requests carry
  // "Authorization: Bearer <token>": POST /faults with a rule, GET /faults, DELETE /faults;
  // the stubs under /__admin/mappings, the log under /__admin/requests, POST /__admin/reset.
  std::string controlUrl() const;
  // With the control endpoint over HTTPS, the host argument of the raw TLS listener
  // (raw_tls.h): the same answers, each to the end of its connection, closed without
  // close_notify. "" without one.
  std::string noCloseNotifyHost() const;
  const std::string& controlToken() const { return controlToken_; }

 private:
  static std::thread runListener(httplib::Server& server);
  bool startControl(std::string* error);
  // Into the request log and the journal file.
  void record(const SeenRequest& request, int status, const std::string& answeredBy,
              const char* fault);
  void reset();
  RawAnswer answerToTheEnd(const SeenRequest& seen);

  EmulatorOptions options_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::unique_ptr<httplib::Server> control_;
  std::thread controlThread_;
  int controlPort_ = 0;
  std::string controlToken_;
  FaultPlan faults_;
  StubStore stubs_;
  RequestLog requests_;
  RawTlsListener rawTls_;
  vqxcli::PrivateAppendFile journal_;
  std::atomic<bool> stopping_{false};
  std::mutex journalMutex_;
  std::vector<std::pair<std::string, std::string>> userIds_;
  int port_ = 0;
  std::string caFile_;
  bool ownRunDir_ = false;
};

bool isLoopbackAddress(const std::string& address);
// Whether this build can end a connection as the stub's fault asks; false with the reason.
bool connectionFaultAvailable(const Stub& stub, std::string* error);
// Writes `text` to `path` through a temporary file renamed over it, mode 0600; errno on failure.
bool writePrivateFile(const std::string& path, const std::string& text);

}  // namespace vqxemu
