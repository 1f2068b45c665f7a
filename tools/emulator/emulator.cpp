// HTTP(S) listener of the emulator on cpp-httplib. It only converts between httplib's request
// and response types and the service's; all behaviour is in service.cpp.
#include "emulator.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "certificates.h"

namespace vqxemu {
namespace {

constexpr size_t kMaxBody = 1 << 20;
constexpr int kCertificateDays = 7;

ServiceRequest convert(const httplib::Request& in) {
  ServiceRequest out;
  out.method = in.method;
  out.path = in.path;
  for (const auto& param : in.params) out.query.emplace(param.first, param.second);
  for (const auto& header : in.headers) {
    std::string name = header.first;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.headers.emplace(name, header.second);  // the first of repeated lines wins
  }
  out.body = in.body;
  return out;
}

// Why a bind to address:port fails, found by trying it once more on a socket of our own
// (httplib reports only false).
std::string bindProblem(const std::string& address, int port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
    length = sizeof *v4;
  }
  const int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return std::strerror(errno);
  std::string problem = "unknown reason";
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    problem = errno == EADDRINUSE ? "the port is in use" : std::strerror(errno);
  }
  close(fd);
  return problem;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  return static_cast<bool>(file.flush());
}

}  // namespace

bool isLoopbackAddress(const std::string& address) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) return bytes[0] == 127;
  if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(bytes, bytes + 16, kLoopback6);
  }
  return false;
}

Emulator::Emulator(EmulatorOptions options) : options_(std::move(options)) {}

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

  if (!options_.plainHttp) {
    std::string dir = options_.runDir;
    if (dir.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern =
          std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/vqx-emulator-XXXXXX";
      if (mkdtemp(&pattern[0]) == nullptr) return fail("cannot make a temporary folder");
      dir = pattern;
      ownRunDir_ = true;
    }
    caFile_ = dir + "/ca.pem";
    if (!writeFile(caFile_, tls.caPem)) return fail("cannot write " + caFile_);

    X509* cert = tls.serverCert.get();
    EVP_PKEY* key = tls.serverKey.get();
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
  // bind too and take half of the connections. SO_REUSEADDR alone lets a restart reuse a port
  // whose old connections linger, and still refuses a port that has a listener.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.bindAddress);
  } else {
    port_ = server_->bind_to_port(options_.bindAddress, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    std::string where = options_.bindAddress;
    if (options_.port != 0) where += " port " + std::to_string(options_.port);
    return fail("cannot listen on " + where + ": " +
                (options_.port != 0 ? bindProblem(options_.bindAddress, options_.port)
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

  Service* service = service_.get();
  const httplib::Server::Handler handler = [service](const httplib::Request& req,
                                                     httplib::Response& res) {
    const ServiceReply reply = service->handle(convert(req));
    res.status = reply.status;
    if (!reply.body.empty()) res.set_content(reply.body, reply.contentType.c_str());
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  server_->Options(".*", handler);
  // Answers httplib makes itself (a malformed request, a body over the limit) get the
  // service's error body too.
  const httplib::Server::HandlerWithResponse onError = [](const httplib::Request&,
                                                          httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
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

  httplib::Server* server = server_.get();
  thread_ = std::thread([server] { server->listen_after_bind(); });
  // listen_after_bind sets the running flag only once it polls; wait for it (bounded) so that
  // stop() right after start() cannot be missed.
  for (int i = 0; i < 500 && !server->is_running(); ++i) usleep(2000);
  if (!server->is_running()) return fail("the listener did not start");
  return true;
}

void Emulator::stop() {
  if (server_) {
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  if (!caFile_.empty()) {
    std::remove(caFile_.c_str());
    if (ownRunDir_) rmdir(caFile_.substr(0, caFile_.rfind('/')).c_str());
    caFile_.clear();
  }
  ownRunDir_ = false;
}

}  // namespace vqxemu
