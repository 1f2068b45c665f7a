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
#include "json_text.h"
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

// httplib files the connection's addresses among the headers; they were not sent.
bool connectionPseudoHeader(const std::string& name) {
  const std::string lowered = vqxcli::asciiLowered(name);
  return lowered == "remote_addr" || lowered == "remote_port" || lowered == "local_addr" ||
         lowered == "local_port";
}

SeenRequest seenRequest(const httplib::Request& in) {
  SeenRequest out;
  out.method = in.method;
  out.url = in.target.empty() ? in.path : in.target;
  out.path = in.path;
  for (const auto& param : in.params) out.query.emplace(param.first, param.second);
  for (const auto& header : in.headers) {
    if (!connectionPseudoHeader(header.first)) out.headers.emplace_back(header);
  }
  out.body = in.body;
  return out;
}

ServiceRequest serviceRequestOf(const SeenRequest& in) {
  ServiceRequest out;
  out.method = in.method;
  out.path = in.path;
  out.query = in.query;
  for (const auto& header : in.headers) {
    out.headers.emplace(vqxcli::asciiLowered(header.first), header.second);  // the first wins
  }
  out.body = in.body;
  return out;
}

void waitUnlessStopping(int delayMs, const std::atomic<bool>& stopping) {
  // In short steps, so that stopping the emulator does not wait for the whole delay.
  for (int waited = 0; waited < delayMs && !stopping; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

bool connectionFaultAvailable(const Stub& stub, std::string* error) {
  const StubFault fault = stub.response.fault;
  if (fault == StubFault::kNone || fault == StubFault::kMalformedChunk ||
      vqxcli::connectionFaultsAvailable()) {
    return true;
  }
  *error = std::string("response.fault: ") + stubFaultName(fault) +
           " is not available in this build (it needs the connection's socket)";
  return false;
}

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
  if (!makeTlsMaterial(kCertificateDays, tls, &tlsError)) return fail(tlsError);

  X509* cert = tls.serverCert.get();
  EVP_PKEY* key = tls.serverKey.get();
  if (!options_.plainHttp) {
    std::string dir = options_.runDir;
    if (dir.empty()) {
      dir = vqxcli::makePrivateTemporaryFolder("vqx-emulator-");
      if (dir.empty()) {
        return fail("cannot make a temporary folder: " + vqxcli::lastSystemError());
      }
      ownRunDir_ = true;
    }
    caFile_ = vqxcli::joinPath(dir, "ca.pem");
    if (!writeFile(caFile_, tls.caPem)) return fail("cannot write " + caFile_);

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

  server_->set_payload_max_length(kMaxBody);
  // httplib's default adds SO_REUSEPORT, with which a second emulator on the same port would
  // bind too and take half of the connections.
  server_->set_socket_options(
      [](socket_t sock) { vqxcli::setExclusiveListenerOptions(static_cast<intptr_t>(sock)); });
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
    std::string problem = file ? std::string() : std::strerror(errno);
    if (!file || !service_->loadData(text, options_.dataPassword, &problem)) {
      return fail("cannot load " + options_.dataFile + ": " + problem);
    }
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
  for (const Stub& stub : options_.stubs) stubs_.add(stub);
  stopping_ = false;

  const httplib::Server::Handler handler = [this](const httplib::Request& req,
                                                  httplib::Response& res) {
    const SeenRequest seen = seenRequest(req);
    FaultRule fault;
    const bool faulty = faults_.take(req.path, fault);
    using Kind = FaultRule::Kind;
    if (faulty && fault.kind == Kind::kSlow) waitUnlessStopping(fault.delayMs, stopping_);
    // Fault rules first, then the stubs, then the service's own model.
    ServiceReply reply;
    std::string answeredBy = "model";
    Stub stub;
    bool stubbed = false;
    if (faulty && fault.kind == Kind::kServerError) {
      reply = errorReply(fault.status, fault.status * 10, "injected failure",
                         "a fault rule of the emulator for " + req.path);
    } else if (faulty && fault.kind == Kind::kUnauthorized) {
      reply = errorReply(401, 4013, "access token expired",
                         "a fault rule of the emulator for " + req.path);
    } else if (faulty && fault.kind == Kind::kMalformed) {
      reply.status = 200;
      reply.body = "{\"answer\": \"cut short";  // announced as JSON, and not JSON
    } else if (stubs_.find(seen, stub)) {
      stubbed = true;
      answeredBy = "stub " + stub.id;
    } else {
      reply = service_->handle(serviceRequestOf(seen));
    }
    if (faulty && fault.kind != Kind::kSlow && fault.kind != Kind::kCut) {
      answeredBy = std::string("fault ") + faultName(fault.kind);
    }
    if (stubbed) {
      const StubResponse& answer = stub.response;
      waitUnlessStopping(answer.delayMs, stopping_);
      if (answer.fault == StubFault::kNone && faulty && fault.kind == Kind::kCut) {
        // A cut rule cuts a stub's answer as it cuts the model's (below).
        const std::string body = answer.body.empty() ? std::string("{}") : answer.body;
        res.status = answer.status;
        std::string contentType = "application/json";
        for (const auto& header : answer.headers) {
          if (vqxcli::asciiLowered(header.first) == "content-type") {
            contentType = header.second;
          } else {
            res.set_header(header.first, header.second);
          }
        }
        res.set_content_provider(body.size(), contentType.c_str(),
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) sink.write(body.data(), body.size() / 2);
                                   return false;
                                 });
        answeredBy += " (fault cut)";
      } else if (answer.fault == StubFault::kNone || answer.fault == StubFault::kMalformedChunk) {
        res.status = answer.status;
        for (const auto& header : answer.headers) res.set_header(header.first, header.second);
        res.body = answer.body;
        if (answer.fault == StubFault::kMalformedChunk) {
          // Announced as chunked (libcurl then ignores the length httplib adds), and the second
          // chunk's size line is not a number.
          res.status = 200;
          res.set_header("Transfer-Encoding", "chunked");
          res.body = "5\r\nhello\r\nnot a chunk size\r\n";
        }
      } else {
        // Nothing of an HTTP answer: the connection itself is ended (system.h).
        res.status = 0;
        const intptr_t connection = vqxcli::findConnection(req.local_port, req.remote_port);
        if (connection >= 0) {
          const bool garbage = answer.fault == StubFault::kRandomDataThenClose;
          vqxcli::endConnection(connection, garbage ? randomBytes(64) : std::string(),
                                answer.fault == StubFault::kConnectionReset
                                    ? vqxcli::ConnectionEnd::kReset
                                    : vqxcli::ConnectionEnd::kClose);
        }
        answeredBy += std::string(" (fault ") + stubFaultName(answer.fault) + ")";
      }
    } else {
      res.status = reply.status;
      if (faulty && fault.kind == Kind::kCut) {
        // The whole answer announced, half of it sent, then the connection closed.
        const std::string body = reply.body.empty() ? std::string("{}") : reply.body;
        res.status = 200;
        res.set_content_provider(body.size(), "application/json",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) sink.write(body.data(), body.size() / 2);
                                   return false;
                                 });
        answeredBy += " (fault cut)";
      } else if (!reply.body.empty()) {
        res.set_content(reply.body, reply.contentType.c_str());
      }
    }
    record(seen, res.status, answeredBy, faulty ? faultName(fault.kind) : nullptr);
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
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    record(seenRequest(req), res.status, "emulator (refused request)", nullptr);
    const ServiceReply reply = errorReply(res.status, res.status * 10, "request refused",
                                          "HTTP status " + std::to_string(res.status));
    res.set_content(reply.body, reply.contentType.c_str());
    return httplib::Server::HandlerResponse::Handled;
  };
  server_->set_error_handler(onError);
  if (options_.log) {
    auto log = options_.log;
    server_->set_logger([log](const httplib::Request& req, const httplib::Response& res) {
      log(req.method + " " + req.path + " -> " + std::to_string(res.status));
    });
  }

  thread_ = runListener(*server_);
  if (!server_->is_running()) return fail("the listener did not start");
  if (options_.control) {
    std::string problem;
    if (!startControl(&problem)) return fail(problem);
    if (!options_.plainHttp &&
        !rawTls_.start(
            options_.bindAddress, cert, key,
            [this](const SeenRequest& seen) { return answerToTheEnd(seen); }, &problem)) {
      return fail(problem);
    }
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

bool Emulator::startControl(std::string* error) {
  controlToken_ = randomHex(32);
  control_ = std::make_unique<httplib::Server>();
  control_->set_payload_max_length(kMaxBody);
  const std::string expected = "Bearer " + controlToken_;
  auto allowed = [expected](const httplib::Request& req, httplib::Response& res) {
    const std::string given = req.get_header_value("Authorization");
    // Compared in time that does not depend on where the first difference is.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < given.size() && i < expected.size(); ++i) {
      difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    }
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
  // The test double's API, in WireMock's form.
  auto refuse = [](httplib::Response& res, int status, const std::string& problem) {
    res.status = status;
    res.set_content("{\"error\": " + vqxcli::jsonString(problem) + "}\n", "application/json");
  };
  control_->Post("/__admin/mappings", [this, allowed, refuse](const httplib::Request& req,
                                                              httplib::Response& res) {
    if (!allowed(req, res)) return;
    Stub stub;
    std::string problem;
    if (!parseStub(req.body, stub, &problem) || !connectionFaultAvailable(stub, &problem)) {
      return refuse(res, 400, problem);
    }
    const std::string id = stubs_.add(stub);
    res.status = 201;
    res.set_content("{\"id\": " + vqxcli::jsonString(id) + "}\n", "application/json");
  });
  control_->Get("/__admin/mappings",
                [this, allowed](const httplib::Request& req, httplib::Response& res) {
                  if (allowed(req, res)) res.set_content(stubs_.describe(), "application/json");
                });
  control_->Delete("/__admin/mappings",
                   [this, allowed](const httplib::Request& req, httplib::Response& res) {
                     if (!allowed(req, res)) return;
                     stubs_.clear();
                     res.status = 200;
                   });
  control_->Delete(R"(/__admin/mappings/([^/]+))",
                   [this, allowed, refuse](const httplib::Request& req, httplib::Response& res) {
                     if (!allowed(req, res)) return;
                     if (!stubs_.remove(req.matches[1])) {
                       return refuse(res, 404, "no stub with the id " + req.matches[1].str());
                     }
                     res.status = 200;
                   });
  control_->Post("/__admin/reset",
                 [this, allowed](const httplib::Request& req, httplib::Response& res) {
                   if (!allowed(req, res)) return;
                   reset();
                   res.status = 200;
                 });
  control_->Get("/__admin/requests",
                [this, allowed](const httplib::Request& req, httplib::Response& res) {
                  if (allowed(req, res)) res.set_content(requests_.describe(), "application/json");
                });
  control_->Delete("/__admin/requests",
                   [this, allowed](const httplib::Request& req, httplib::Response& res) {
                     if (!allowed(req, res)) return;
                     requests_.clear();
                     res.status = 200;
                   });
  control_->Post("/__admin/requests/count", [this, allowed, refuse](const httplib::Request& req,
                                                                    httplib::Response& res) {
    if (!allowed(req, res)) return;
    Json::Value definition;
    std::string problem;
    RequestPattern pattern;
    if (!parseJsonText(req.body, definition, &problem) ||
        !pattern.parse(definition, "", &problem)) {
      return refuse(res, 400, problem);
    }
    res.set_content("{\"count\": " + std::to_string(requests_.count(pattern)) + "}\n",
                    "application/json");
  });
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

RawAnswer Emulator::answerToTheEnd(const SeenRequest& seen) {
  // The answers of the HTTP listener, but for the faults that end a connection on their own.
  RawAnswer out;
  FaultRule fault;
  const bool faulty = faults_.take(seen.path, fault);
  using Kind = FaultRule::Kind;
  if (faulty && fault.kind == Kind::kSlow) waitUnlessStopping(fault.delayMs, stopping_);
  std::string answeredBy = "model";
  Stub stub;
  ServiceReply reply;
  if (faulty && fault.kind == Kind::kServerError) {
    reply = errorReply(fault.status, fault.status * 10, "injected failure",
                       "a fault rule of the emulator for " + seen.path);
  } else if (faulty && fault.kind == Kind::kUnauthorized) {
    reply = errorReply(401, 4013, "access token expired",
                       "a fault rule of the emulator for " + seen.path);
  } else if (faulty && fault.kind == Kind::kMalformed) {
    reply.body = "{\"answer\": \"cut short";
  } else if (stubs_.find(seen, stub) && stub.response.fault == StubFault::kNone) {
    answeredBy = "stub " + stub.id;
    waitUnlessStopping(stub.response.delayMs, stopping_);
    reply.status = stub.response.status;
    reply.body = stub.response.body;
    reply.contentType = "text/plain";
    for (const auto& header : stub.response.headers) {
      if (vqxcli::asciiLowered(header.first) == "content-type") reply.contentType = header.second;
    }
  } else {
    reply = service_->handle(serviceRequestOf(seen));
  }
  if (faulty && fault.kind != Kind::kSlow && fault.kind != Kind::kCut) {
    answeredBy = std::string("fault ") + faultName(fault.kind);
  }
  out.status = reply.status;
  out.contentType = reply.contentType;
  out.body = reply.body;
  out.cut = faulty && fault.kind == Kind::kCut;
  record(seen, out.status,
         answeredBy + " (to the end, no close_notify" + (out.cut ? ", cut)" : ")"),
         faulty ? faultName(fault.kind) : nullptr);
  return out;
}

void Emulator::reset() {
  // As WireMock's reset: the stubs back to those of the start (the --root-dir files), the log
  // emptied; and the fault rules dropped, which a test that resets means too.
  stubs_.clear();
  for (const Stub& stub : options_.stubs) stubs_.add(stub);
  requests_.clear();
  faults_.clear();
}

std::string Emulator::noCloseNotifyHost() const {
  if (rawTls_.port() == 0) return std::string();
  const bool v6 = options_.bindAddress.find(':') != std::string::npos;
  return (v6 ? "[" + options_.bindAddress + "]" : options_.bindAddress) + ":" +
         std::to_string(rawTls_.port());
}

// Empty while no control server exists. The scheme is http even when the main listener uses TLS,
// because the control server is a plain one.
std::string Emulator::controlUrl() const {
  if (!control_) return std::string();
  const bool v6 = options_.bindAddress.find(':') != std::string::npos;
  const std::string address = v6 ? "[" + options_.bindAddress + "]" : options_.bindAddress;
  return "http://" + address + ":" + std::to_string(controlPort_);
}

void Emulator::record(const SeenRequest& request, int status, const std::string& answeredBy,
                      const char* fault) {
  LoggedRequest entry;
  entry.request = request;
  entry.time = utcStamp();
  entry.status = status;
  entry.answeredBy = answeredBy;
  if (journal_.isOpen()) {
    // Header names only; the URL and nothing else with its secret values masked
    // (request_log.h). The bodies are in the log of GET /__admin/requests, masked too.
    std::string names;
    std::string requestId;
    for (const auto& header : request.headers) {
      const std::string name = vqxcli::asciiLowered(header.first);
      names += (names.empty() ? "" : ", ") + vqxcli::jsonString(name);
      if (name == "x-tolm-session-id" && requestId.empty()) requestId = header.second;
    }
    const std::string line =
        "{\"time\": " + vqxcli::jsonString(entry.time) +
        ", \"method\": " + vqxcli::jsonString(request.method) +
        ", \"path\": " + vqxcli::jsonString(request.path) +
        ", \"url\": " + vqxcli::jsonString(maskedUrl(request.url)) +
        ", \"status\": " + std::to_string(status) +
        ", \"request_id\": " + (requestId.empty() ? "null" : vqxcli::jsonString(requestId)) +
        ", \"headers\": [" + names +
        "], \"fault\": " + (fault == nullptr ? "null" : vqxcli::jsonString(fault)) +
        ", \"answered_by\": " + vqxcli::jsonString(answeredBy) + "}\n";
    // One write per line under a lock: lines of concurrent requests never mix.
    std::lock_guard<std::mutex> lock(journalMutex_);
    journal_.append(line);
  }
  requests_.add(std::move(entry));
}

bool Emulator::stop(std::string* error) {
  stopping_ = true;
  rawTls_.stop();
  if (control_) {
    control_->stop();
    if (controlThread_.joinable()) controlThread_.join();
    control_.reset();
  }
  bool saved = true;
  if (server_) {
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    if (options_.saveData && !options_.dataFile.empty() && service_) {
      saved = writePrivateFile(options_.dataFile, service_->saveData());
      if (!saved && error != nullptr) {
        *error = "cannot save " + options_.dataFile + ": " + vqxcli::lastSystemError();
      }
    }
  }
  if (!caFile_.empty()) {
    std::remove(caFile_.c_str());
    if (ownRunDir_) vqxcli::removeEmptyFolder(vqxcli::folderOf(caFile_));
    caFile_.clear();
  }
  ownRunDir_ = false;
  journal_.close();
  return saved;
}

}  // namespace vqxemu
