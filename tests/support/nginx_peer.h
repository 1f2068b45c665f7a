// A private nginx (Debian's 1.22) on loopback for the tests that need a real HTTP/2 server or a
// server that reports TLS session reuse. Each instance has its own temporary folder (prefix,
// configuration, logs, temp paths), one port picked free, its own certificate, and runs as one
// process (`master_process off`) started and stopped by its PID; it is told to end with the
// thread that started it, so it never outlives the test process.
//
//   vqxtest::NginxPeer::Options options;
//   options.http2 = true;
//   options.signingCa = vqxtest::NginxPeer::testServiceCa();  // trusted by LibraryFixture
//   options.serverLines = vqxtest::NginxPeer::fixedAnswer("/r3_zul/status", 200, "{}");
//   vqxtest::NginxPeer nginx(options);                        // throws std::runtime_error
//   getQIXCloudRestAPIStatus(nginx.host().c_str(), &error);
//   nginx.waitForLog(1)[0].sessionReused ...
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vqxtest {

// One line of the access log. No field holds a request header's value (no Authorization).
struct NginxLogLine {
  bool sessionReused = false;  // $ssl_session_reused
  std::string tlsProtocol;     // $ssl_protocol: "TLSv1.2", "TLSv1.3"
  std::string httpProtocol;    // $server_protocol: "HTTP/1.1", "HTTP/2.0"
  int status = 0;
  long requestLength = 0;  // request line, header lines and body, as received
  long bodyBytesSent = 0;
  long connection = 0;  // serial number of the connection the request came on
  std::string request;  // the request line as nginx shows it ($request)
};

class NginxPeer {
 public:
  // The CA that signs the server's certificate: a PEM certificate and its key.
  struct Ca {
    std::string certFile;
    std::string keyFile;
  };

  struct Options {
    bool http2 = false;  // `listen ... ssl http2;`
    std::string sslProtocols = "TLSv1.2 TLSv1.3";
    bool sessionCache = true;    // `ssl_session_cache shared:...`
    bool sessionTickets = true;  // `ssl_session_tickets`
    Ca signingCa;                // empty: a CA of its own, made at start
    int certificateDays = 3;     // the server certificate's validity; -1: expired from the start
    std::string serverLines;     // configuration inside `server { }`
  };

  explicit NginxPeer(const Options& options);
  ~NginxPeer();  // stops the process by its PID and removes the folder
  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;

  int port() const { return port_; }
  std::string host() const;    // "localhost:<port>"
  std::string url() const;     // "https://localhost:<port>"
  std::string caFile() const;  // the CA that signed the certificate (PEM)
  std::string runDir() const { return runDir_; }
  pid_t pid() const { return pid_; }

  // The access log as it stands, in order.
  std::vector<NginxLogLine> log() const;
  // Waits (at most `limit`) until the log holds at least `lines` lines: nginx writes a line
  // once the answer has gone out, which may be just after the client saw it.
  std::vector<NginxLogLine> waitForLog(
      std::size_t lines, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  std::string errorLog() const;

  // A `location` that answers `path` with a fixed status, body and extra header lines
  // (`add_header ... always`). The body may not hold '$' (nginx reads it as a variable).
  static std::string fixedAnswer(
      const std::string& path, int status, const std::string& body,
      const std::vector<std::pair<std::string, std::string>>& headers = {});
  // The test service's CA (tests/support/test_service.h), which LibraryFixture configures.
  static Ca testServiceCa();

 private:
  void start(const Options& options);
  void makeCertificate(const Options& options);
  void stop() noexcept;

  std::string runDir_;
  std::string caFile_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vqxtest
