// The emulator's raw TLS listener: one request per connection, a close-delimited answer, and
// the TCP connection closed with no close_notify sent.
#include "raw_tls.h"

#include <cstdlib>
#include <utility>

#include "ascii_text.h"
#include "system.h"

namespace vqxemu {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 1 << 20;
constexpr int kIoSeconds = 5;

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    default:
      return status >= 500 ? "Server Error" : "Status";
  }
}

// "%41" and "+" in a query value, as the HTTP server decodes them.
std::string decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The request line, headers and body of one HTTP/1.1 request; false when it is not one.
bool parseRequest(const std::string& head, SeenRequest& request) {
  const size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  const size_t space = line.find(' ');
  const size_t space2 = line.find(' ', space + 1);
  if (space == std::string::npos || space2 == std::string::npos) return false;
  request.method = line.substr(0, space);
  request.url = line.substr(space + 1, space2 - space - 1);
  const size_t question = request.url.find('?');
  request.path = request.url.substr(0, question);
  if (question != std::string::npos) {
    const std::string query = request.url.substr(question + 1);
    size_t start = 0;
    while (start <= query.size()) {
      size_t end = query.find('&', start);
      if (end == std::string::npos) end = query.size();
      const std::string pair = query.substr(start, end - start);
      const size_t equals = pair.find('=');
      if (!pair.empty()) {
        request.query.emplace(decoded(pair.substr(0, equals)),
                              equals == std::string::npos ? "" : decoded(pair.substr(equals + 1)));
      }
      start = end + 1;
    }
  }
  for (size_t at = lineEnd + 2; at < head.size();) {
    const size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    const std::string header = head.substr(at, end - at);
    const size_t colon = header.find(':');
    if (colon != std::string::npos) {
      const size_t value = header.find_first_not_of(" \t", colon + 1);
      request.headers.emplace_back(header.substr(0, colon),
                                   value == std::string::npos ? "" : header.substr(value));
    }
    at = end + 2;
  }
  return true;
}

}  // namespace

RawTlsListener::~RawTlsListener() {
  stop();
}

bool RawTlsListener::start(const std::string& address, X509* certificate, EVP_PKEY* key,
                           Answerer answer, std::string* error) {
  context_ = SSL_CTX_new(TLS_server_method());
  if (context_ == nullptr || SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(context_, certificate) != 1 ||
      SSL_CTX_use_PrivateKey(context_, key) != 1) {
    *error = "the raw TLS listener's context could not be set up";
    return false;
  }
  listener_ = vqxcli::listenOnFreePort(address, &port_);
  if (listener_ < 0) {
    *error = "cannot listen for the raw TLS listener: " + vqxcli::lastSystemError();
    return false;
  }
  answer_ = std::move(answer);
  stopping_ = false;
  thread_ = std::thread([this] {
    // Connections one at a time, each bounded in time: this listener is for a fault only.
    while (!stopping_) {
      const int connection = vqxcli::acceptWithin(listener_, 100, kIoSeconds);
      if (connection >= 0) serve(connection);
    }
  });
  return true;
}

void RawTlsListener::serve(int connection) {
  SSL* ssl = SSL_new(context_);
  if (ssl == nullptr) {
    vqxcli::closeSocket(connection);
    return;
  }
  SSL_set_fd(ssl, connection);
  std::string received;
  bool whole = false;
  SeenRequest request;
  if (SSL_accept(ssl) == 1) {
    char buffer[16384];
    size_t headEnd = std::string::npos;
    size_t wanted = 0;
    // Bounded by the sizes above and by the socket's time limits (kIoSeconds per read).
    while (received.size() < kMaxHead + kMaxBody) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
      if (headEnd == std::string::npos) {
        headEnd = received.find("\r\n\r\n");
        if (headEnd == std::string::npos) {
          if (received.size() > kMaxHead) break;
          continue;
        }
        if (!parseRequest(received.substr(0, headEnd + 2), request)) break;
        for (const auto& header : request.headers) {
          if (vqxcli::asciiLowered(header.first) == "content-length") {
            wanted = static_cast<size_t>(std::strtoull(header.second.c_str(), nullptr, 10));
          }
        }
        if (wanted > kMaxBody) break;
      }
      if (received.size() >= headEnd + 4 + wanted) {
        request.body = received.substr(headEnd + 4, wanted);
        whole = true;
        break;
      }
    }
  }
  if (whole) {
    const RawAnswer answer = answer_(request);
    // HTTP/1.1 with neither a length nor chunks: the body ends where the connection does.
    std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonOf(answer.status) +
                       "\r\nContent-Type: " + answer.contentType + "\r\nConnection: close\r\n\r\n" +
                       (answer.cut ? answer.body.substr(0, answer.body.size() / 2) : answer.body);
    for (size_t sent = 0; sent < text.size();) {
      const int n = SSL_write(ssl, text.data() + sent, static_cast<int>(text.size() - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  // No SSL_shutdown: the peer sees the TCP connection end and no close_notify before it.
  SSL_free(ssl);
  vqxcli::closeSocket(connection);
}

void RawTlsListener::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) vqxcli::closeSocket(listener_);
  listener_ = -1;
  if (context_ != nullptr) SSL_CTX_free(context_);
  context_ = nullptr;
}

}  // namespace vqxemu
