// HTTP(S) listener of the emulator on cpp-httplib. It only converts between httplib's request
// and response types and the service's; all behaviour is in service.cpp.
#include "emulator.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "ascii_text.h"
#include "certificates.h"
#include "json_value.h"
#include "tokens.h"

namespace vqxemu {
namespace {

// Runs the emulator's main HTTP or HTTPS listener and, on request, a second plain HTTP listener
// through which fault rules are managed. start() binds the port before it creates the service,
// since the service needs the final URL, and starts the listening thread only once the handlers
// are set. A request is matched against the fault rules, then answered by the service or by an
// injected fault, and journaled. Handlers run on the server's threads and share the fault list,
// the journal and the stopping flag with the owner. stop() joins the listeners before it saves
// data and cleans up, and also serves as the way back from a failed start.
constexpr size_t kMaxBody = 1 << 20;
// The certificates are made anew by each start, so this limits how long a single run can serve
// TLS, not how long an installation lasts.
constexpr int kCertificateDays = 7;

ServiceRequest convert(const httplib::Request& in) {
  ServiceRequest out;
  out.method = in.method;
  out.path = in.path;
  for (const auto& param : in.params) out.query.emplace(param.first, param.second);
  for (const auto& header : in.headers) {
    // Header names are case-insensitive in HTTP; lowering them here lets the service look them up
    // under one spelling.
    const std::string name = vqxcli::asciiLowered(header.first);
    out.headers.emplace(name, header.second);  // the first of repeated lines wins
  }
  out.body = in.body;
  return out;
}

}  // namespace

// Makes the command-line tool's helper available under this namespace; stop() saves the data file
// through it.
bool writePrivateFile(const std::string& path, const std::string& text) {
  return vqxcli::writePrivateFile(path, text);
}

namespace {

// For the CA certificate, which is public and gets no special access rights. The flush brings a
// late write error, such as a full disk, into the result.
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  return static_cast<bool>(file.flush());
}

}  // namespace

bool isLoopbackAddress(const std::string& address) {
  unsigned char bytes[16];
  bool v6 = false;
  if (!vqxcli::parseIpAddress(address, bytes, &v6)) return false;
  if (!v6) return bytes[0] == 127;
  {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(bytes, bytes + 16, kLoopback6);
  }
  return false;
}

Emulator::Emulator(EmulatorOptions options) : options_(std::move(options)) {}

// The result of stop() is lost here. An owner that must know whether the data was saved calls
// stop() itself first.
Emulator::~Emulator() {
  stop();
}

std::string Emulator::baseUrl() const {
  const bool v6 = options_.bindAddress.find(':') != std::string::npos;
  const std::string address = v6 ? "[" + options_.bindAddress + "]" : options_.bindAddress;
  return std::string(options_.plainHttp ? "http://" : "https://") + address + ":" +
         std::to_string(port_);
}

std::string Emulator::host() const {
  // The library puts "https://" in front of a bare host; plain HTTP needs the whole URL.
  const std::string url = baseUrl();
  return options_.plainHttp ? url : url.substr(std::string("https://").size());
}

// An unknown name gives an empty string; if a name occurs twice, the first entry wins.
std::string Emulator::userId(const std::string& name) const {
  for (const auto& entry : userIds_) {
    if (entry.first == name) return entry.second;
  }
  return {};
}

bool Emulator::start(std::string* error) {
  // A later step can fail after a folder, file, port or thread exists, so failures leave through
  // stop(), which releases what has been set up so far.
  auto fail = [&](const std::string& reason) {
    if (error != nullptr) *error = reason;
    stop();
    return false;
  };
  if (server_) return fail("already started");
  if (!isLoopbackAddress(options_.bindAddress)) {
    return fail("refusing to listen on " + options_.bindAddress + ": loopback addresses only");
  }

  TlsMaterial tls;
  std::string tlsError;
  // Made for plain HTTP too, because the service configuration below needs the server's public key
  // and its ID.
  if (!makeTlsMaterial(kCertificateDays, tls, &tlsError)) return fail(tlsError);

  if (!options_.plainHttp) {
    std::string dir = options_.runDir;
    if (dir.empty()) {
      dir = vqxcli::makePrivateTemporaryFolder("vqx-emulator-");
      if (dir.empty()) {
        return fail("cannot make a temporary folder: " + vqxcli::lastSystemError());
      }
      // Only a folder made here is removed by stop(); one given by the caller stays.
      ownRunDir_ = true;
    }
    // Recorded before the write, so that stop() also removes a partly written file and the
    // temporary folder around it.
    caFile_ = vqxcli::joinPath(dir, "ca.pem");
    if (!writeFile(caFile_, tls.caPem)) return fail("cannot write " + caFile_);

    X509* cert = tls.serverCert.get();
    EVP_PKEY* key = tls.serverKey.get();
    // The setup function runs inside the constructor and OpenSSL takes its own references to the
    // certificate and key, so tls may go out of scope when start() returns.
    server_ = std::make_unique<httplib::SSLServer>([cert, key](SSL_CTX& ctx) {
      // The library asks for TLS 1.2 or later; offering less would only hide a fault.
      return SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
             SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
             SSL_CTX_check_private_key(&ctx) == 1;
    });
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) return fail("the TLS context could not be set up");

  // Bodies over 1 MiB are refused by httplib before a handler sees them.
  server_->set_payload_max_length(kMaxBody);
  // httplib's default adds SO_REUSEPORT, with which a second emulator on the same port would
  // bind too and take half of the connections.
  server_->set_socket_options(
      [](socket_t sock) { vqxcli::setExclusiveListenerOptions(static_cast<intptr_t>(sock)); });
  // Port 0 asks the system for a free port, and the number it picked is kept in port_. Both
  // branches report failure as a value that is not positive.
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.bindAddress);
  } else {
    port_ = server_->bind_to_port(options_.bindAddress, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    std::string where = options_.bindAddress;
    if (options_.port != 0) where += " port " + std::to_string(options_.port);
    return fail("cannot listen on " + where + ": " +
                (options_.port != 0 ? vqxcli::whyCannotListen(options_.bindAddress, options_.port)
                                    : std::string("no free port")));
  }

  ServiceConfig config = options_.service;
  // baseUrl() contains the port, so this cannot move above the bind, least of all when the port
  // was chosen by the system.
  config.baseUrl = baseUrl();
  config.publicKeyPem = tls.serverPublicPem;
  config.publicKeyId = tls.serverPublicId;
  service_ = std::make_unique<Service>(config);
  for (const auto& user : options_.users) {
    userIds_.emplace_back(user.first, service_->addUser(user.first, user.second));
  }
  if (!options_.dataFile.empty()) {
    std::ifstream file(options_.dataFile, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // Reading through the buffer iterators leaves the stream's state alone, so file is false here
    // only when opening failed, and errno then gives the reason.
    std::string problem = file ? std::string() : std::strerror(errno);
    if (!file || !service_->loadData(text, options_.dataPassword, &problem)) {
      return fail("cannot load " + options_.dataFile + ": " + problem);
    }
    // After a load, userId() answers from the service's own account list in place of the IDs
    // collected above.
    userIds_ = service_->accounts();
  }

  if (!options_.journalPath.empty()) {
    // A journal that existed before keeps its lines but gets the owner-only access too.
    if (!journal_.open(options_.journalPath)) {
      return fail("cannot write the journal " + options_.journalPath + ": " +
                  vqxcli::lastSystemError());
    }
  }
  for (const FaultRule& rule : options_.faults) faults_.add(rule);
  // Cleared before the listener runs: a flag left set by an earlier stop() would cut every slow
  // fault short.
  stopping_ = false;

  const httplib::Server::Handler handler = [this](const httplib::Request& req,
                                                  httplib::Response& res) {
    FaultRule fault;
    // Asked once per request, and the rule is copied into fault, so the rest of the handler works
    // on its own copy even if the control endpoint changes the list meanwhile.
    const bool faulty = faults_.take(req.path, fault);
    using Kind = FaultRule::Kind;
    ServiceReply reply;
    if (faulty && fault.kind == Kind::kSlow) {
      // In short steps, so that stopping the emulator does not wait for the whole delay.
      for (int waited = 0; waited < fault.delayMs && !stopping_; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // Slow and cut requests do reach the service, so their effects on its data happen although the
    // client may never get a usable answer. The other kinds are answered here and leave the
    // service untouched.
    if (!faulty || fault.kind == Kind::kSlow || fault.kind == Kind::kCut) {
      reply = service_->handle(convert(req));
    } else if (fault.kind == Kind::kServerError) {
      // The error code is the status with a zero appended: 503 gives 5030.
      reply = errorReply(fault.status, fault.status * 10, "injected failure",
                         "a fault rule of the emulator for " + req.path);
    } else if (fault.kind == Kind::kUnauthorized) {
      reply = errorReply(401, 4013, "access token expired",
                         "a fault rule of the emulator for " + req.path);
    } else {
      reply.status = 200;
      reply.body = "{\"answer\": \"cut short";  // announced as JSON, and not JSON
    }
    res.status = reply.status;
    if (faulty && fault.kind == Kind::kCut) {
      // The whole answer announced, half of it sent, then the connection closed.
      const std::string body = reply.body.empty() ? std::string("{}") : reply.body;
      // Set to 200 even if the service replied with an error, so the client sees a success that
      // breaks off.
      res.status = 200;
      // The full size is announced but only the first half is sent, 50 of 100 bytes for instance;
      // returning false then makes httplib drop the connection. body is captured by value because
      // the provider runs after this handler has returned. The "{}" substitute above keeps at
      // least one byte to send.
      res.set_content_provider(body.size(), "application/json",
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(body.data(), body.size() / 2);
                                 return false;
                               });
    } else if (!reply.body.empty()) {
      res.set_content(reply.body, reply.contentType.c_str());
    }
    // Uses res.status, not reply.status, so a cut answer is recorded with the 200 the client saw.
    journal(req, res.status, faulty ? faultName(fault.kind) : nullptr);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  server_->Options(".*", handler);
  // Answers httplib makes itself (a malformed request, a body over the limit) get the
  // service's error body too.
  const httplib::Server::HandlerWithResponse onError = [this](const httplib::Request& req,
                                                              httplib::Response& res) {
    // A body means that the handler above already wrote and journaled this error. Replacing it
    // here would lose the service's own error text.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    journal(req, res.status, nullptr);
    const ServiceReply reply = errorReply(res.status, res.status * 10, "request refused",
                                          "HTTP status " + std::to_string(res.status));
    res.set_content(reply.body, reply.contentType.c_str());
    return httplib::Server::HandlerResponse::Handled;
  };
  server_->set_error_handler(onError);
  if (options_.log) {
    // Copied so that the logger does not reach back into this object. httplib calls it from its
    // worker threads, so the function given in the options must cope with concurrent calls.
    auto log = options_.log;
    server_->set_logger([log](const httplib::Request& req, const httplib::Response& res) {
      log(req.method + " " + req.path + " -> " + std::to_string(res.status));
    });
  }

  thread_ = runListener(*server_);
  // runListener gives up waiting after a while, so whether the server really runs has to be asked
  // here.
  if (!server_->is_running()) return fail("the listener did not start");
  if (options_.control) {
    std::string problem;
    if (!startControl(&problem)) return fail(problem);
  }
  return true;
}

// The server must already be bound to a port and must outlive the returned thread, which holds
// only a pointer to it. The caller has to join the thread after stopping the server. The wait
// lasts about a second at the least, 500 steps of 2 ms, before it gives up.
std::thread Emulator::runListener(httplib::Server& server) {
  httplib::Server* listening = &server;
  std::thread thread([listening] { listening->listen_after_bind(); });
  // listen_after_bind sets the running flag only once it polls; wait for it (bounded) so that
  // stop() right after start() cannot be missed.
  for (int i = 0; i < 500 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return thread;
}

// Expects a non-null error, unlike start(). On failure it leaves the half-made control server in
// place, and start() clears it away through stop().
bool Emulator::startControl(std::string* error) {
  // A new token for each start, so one kept from an earlier run is refused.
  controlToken_ = randomHex(32);
  control_ = std::make_unique<httplib::Server>();
  control_->set_payload_max_length(64 * 1024);
  // Copied into the handlers through allowed, which compares the complete header value, scheme
  // included.
  const std::string expected = "Bearer " + controlToken_;
  auto allowed = [expected](const httplib::Request& req, httplib::Response& res) {
    const std::string given = req.get_header_value("Authorization");
    // Compared in time that does not depend on where the first difference is.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < given.size() && i < expected.size(); ++i) {
      difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    // On false the 401 answer is already complete, so the handlers only have to return.
    if (difference == 0) return true;
    res.status = 401;
    res.set_content("{\"error\": \"needs Authorization: Bearer <control token>\"}\n",
                    "application/json");
    return false;
  };
  control_->Get("/faults", [this, allowed](const httplib::Request& req, httplib::Response& res) {
    if (allowed(req, res)) res.set_content(faults_.describe(), "application/json");
  });
  control_->Delete("/faults", [this, allowed](const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req, res)) return;
    faults_.clear();
    res.status = 204;
  });
  // The new rule joins those already present; a client that wants it alone sends DELETE first. A
  // body that cannot be parsed changes nothing and gets a 400 with the reason.
  control_->Post("/faults", [this, allowed](const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req, res)) return;
    FaultRule rule;
    std::string problem;
    if (!parseFaultRule(req.body, rule, &problem)) {
      res.status = 400;
      res.set_content("{\"error\": " + vqxcli::jsonString(problem) + "}\n", "application/json");
      return;
    }
    faults_.add(rule);
    res.status = 201;
    res.set_content(faults_.describe(), "application/json");
  });
  // Takes a free port of its own on the same loopback address, so clients learn it from
  // controlUrl().
  controlPort_ = control_->bind_to_any_port(options_.bindAddress);
  if (controlPort_ <= 0) {
    *error = "cannot listen for the control endpoint on " + options_.bindAddress;
    return false;
  }
  controlThread_ = runListener(*control_);
  if (!control_->is_running()) {
    *error = "the control endpoint did not start";
    return false;
  }
  return true;
}

// Empty while no control server exists. The scheme is http even when the main listener uses TLS,
// because the control server is a plain one.
std::string Emulator::controlUrl() const {
  if (!control_) return std::string();
  const bool v6 = options_.bindAddress.find(':') != std::string::npos;
  const std::string address = v6 ? "[" + options_.bindAddress + "]" : options_.bindAddress;
  return "http://" + address + ":" + std::to_string(controlPort_);
}

// Writes one JSON object per line and does nothing when no journal is open. fault is null for a
// request that no rule touched and is then written as JSON null.
void Emulator::journal(const httplib::Request& req, int status, const char* fault) {
  if (!journal_.isOpen()) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  vqxcli::utcTime(seconds, &utc);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[8];
  // Milliseconds are padded to three digits, so 7 ms is written as .007Z; without the padding it
  // would read as 700 ms.
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
  // Names only: header values hold tokens and passwords, the query can hold a refresh token.
  std::string names;
  for (const auto& header : req.headers) {
    const std::string name = vqxcli::asciiLowered(header.first);
    // httplib files the connection's addresses among the headers; they were not sent.
    if (name == "remote_addr" || name == "remote_port" || name == "local_addr" ||
        name == "local_port") {
      continue;
    }
    // The separator is put in front of every name but the first, so skipped headers leave no stray
    // commas.
    names += (names.empty() ? "" : ", ") + vqxcli::jsonString(name);
  }
  const std::string requestId = req.get_header_value("x-tolm-session-id");
  const std::string line =
      "{\"time\": " + vqxcli::jsonString(std::string(stamp) + fraction) +
      ", \"method\": " + vqxcli::jsonString(req.method) +
      ", \"path\": " + vqxcli::jsonString(req.path) + ", \"status\": " + std::to_string(status) +
      ", \"request_id\": " + (requestId.empty() ? "null" : vqxcli::jsonString(requestId)) +
      ", \"headers\": [" + names +
      "], \"fault\": " + (fault == nullptr ? "null" : vqxcli::jsonString(fault)) + "}\n";
  // One write per line under a lock: lines of concurrent requests never mix.
  std::lock_guard<std::mutex> lock(journalMutex_);
  journal_.append(line);
}

// Both servers are checked before they are taken down, so this works after a start that failed
// halfway, and a repeated call finds them gone and returns true. False means only that the data
// file could not be saved; the cleanup is still carried through.
bool Emulator::stop(std::string* error) {
  // Set before any join, because a handler sleeping in a slow fault would otherwise hold up the
  // join for its full delay.
  stopping_ = true;
  if (control_) {
    control_->stop();
    // The thread uses the server through a bare pointer, so it has to end before the server object
    // is destroyed.
    if (controlThread_.joinable()) controlThread_.join();
    control_.reset();
  }
  bool saved = true;
  if (server_) {
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    if (options_.saveData && !options_.dataFile.empty() && service_) {
      // Saved only after the listener thread has been joined, so no request can change the
      // service's data while it is written out.
      saved = writePrivateFile(options_.dataFile, service_->saveData());
      if (!saved && error != nullptr) {
        *error = "cannot save " + options_.dataFile + ": " + vqxcli::lastSystemError();
      }
    }
  }
  if (!caFile_.empty()) {
    // The certificate goes first, since the folder can be removed only when it is empty.
    std::remove(caFile_.c_str());
    if (ownRunDir_) vqxcli::removeEmptyFolder(vqxcli::folderOf(caFile_));
    caFile_.clear();
  }
  ownRunDir_ = false;
  // Closed after the listeners are down, because their handlers append to it until the end.
  journal_.close();
  return saved;
}

}  // namespace vqxemu
