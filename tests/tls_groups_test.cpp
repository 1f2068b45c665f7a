// The key-exchange groups the library offers are its own, whatever the machine's OpenSSL
// configuration prefers. The suite names a configuration that lists P-384 first (OPENSSL_CONF)
// before anything in the process starts OpenSSL, then reads the ClientHello each client sends
// to a raw TCP peer: plain libcurl follows the configuration, the library does not, directly
// and to an https:// proxy alike.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "VantQixRestClient.h"
#include "library_env.h"
#include "loopback_socket.h"
#include "test_helpers.h"

namespace {

// TLS group ids (IANA).
constexpr uint16_t kX25519 = 0x001D;
constexpr uint16_t kP256 = 0x0017;
constexpr uint16_t kP384 = 0x0018;
constexpr uint16_t kP521 = 0x0019;

struct ClientHello {
  bool parsed = false;
  std::vector<uint16_t> groups;     // supported_groups, in the client's order
  std::vector<uint16_t> keyShares;  // the groups of the key_share entries
};

uint16_t at16(const std::string& bytes, std::size_t offset) {
  return static_cast<uint16_t>((static_cast<unsigned char>(bytes[offset]) << 8) |
                               static_cast<unsigned char>(bytes[offset + 1]));
}

// The groups of the first handshake message of `bytes`, read as a TLS record stream; `parsed`
// stays false unless a whole ClientHello came.
ClientHello parseClientHello(const std::string& bytes) {
  ClientHello hello;
  // One record (type 22, handshake) holding the whole ClientHello: what every client here sends.
  if (bytes.size() < 9 || bytes[0] != 22) return hello;
  const std::size_t recordEnd = 5 + at16(bytes, 3);
  if (bytes.size() < recordEnd || bytes[5] != 1) return hello;
  std::size_t p = 9 + 2 + 32;  // handshake header, legacy version, random
  auto need = [&](std::size_t n) { return p + n <= recordEnd; };
  if (!need(1)) return hello;
  p += 1 + static_cast<unsigned char>(bytes[p]);  // session id
  if (!need(2)) return hello;
  p += 2 + at16(bytes, p);  // cipher suites
  if (!need(1)) return hello;
  p += 1 + static_cast<unsigned char>(bytes[p]);  // compression methods
  if (!need(2)) return hello;
  const std::size_t extensionsEnd = p + 2 + at16(bytes, p);
  if (extensionsEnd > recordEnd) return hello;
  p += 2;
  while (p + 4 <= extensionsEnd) {
    const uint16_t type = at16(bytes, p);
    const std::size_t end = p + 4 + at16(bytes, p + 2);
    if (end > extensionsEnd) return hello;
    if (type == 0x000A && p + 6 <= end) {  // supported_groups
      for (std::size_t g = p + 6; g + 2 <= end; g += 2) hello.groups.push_back(at16(bytes, g));
    } else if (type == 0x0033 && p + 6 <= end) {  // key_share: group, key length, key
      for (std::size_t k = p + 6; k + 4 <= end; k += 4 + at16(bytes, k + 2)) {
        hello.keyShares.push_back(at16(bytes, k));
      }
    }
    p = end;
  }
  hello.parsed = p == extensionsEnd;
  return hello;
}

// Takes one connection, keeps what the client sends until a whole first TLS record is in (or
// 5 s pass), then closes it: the client's handshake fails, its hello has been seen.
class HelloPeer {
 public:
  HelloPeer() {
    listener_ = vqxtest::openTcpSocket();
    port_ = vqxtest::bindLoopback(listener_, true);
    if (port_ > 0) thread_ = std::thread([this] { serve(); });
  }
  ~HelloPeer() {
    if (thread_.joinable()) thread_.join();
    vqxtest::closeSocket(listener_);
  }
  HelloPeer(const HelloPeer&) = delete;
  HelloPeer& operator=(const HelloPeer&) = delete;

  int port() const { return port_; }
  // After the client's call has returned.
  ClientHello hello() {
    if (thread_.joinable()) thread_.join();
    return parseClientHello(received_);
  }

 private:
  void serve() {
    if (!vqxtest::waitReadable(listener_, 5000)) return;
    const vqxtest::SocketHandle connection = vqxtest::acceptOne(listener_);
    if (connection == vqxtest::kNoSocket) return;
    char buffer[4096];
    for (int reads = 0; reads < 64; ++reads) {
      if (received_.size() >= 5 && received_.size() >= 5u + at16(received_, 3)) break;
      if (!vqxtest::waitReadable(connection, 5000)) break;
      const long n = vqxtest::receiveSome(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    vqxtest::sendAndShutdown(connection, "", 0);
    vqxtest::closeSocket(connection);
  }

  vqxtest::SocketHandle listener_ = vqxtest::kNoSocket;
  int port_ = -1;
  std::string received_;
  std::thread thread_;
};

std::string g_configFolder;

class TlsGroups : public vqxtest::LibraryFixture {
 public:
  static void SetUpTestSuite() {
    g_configFolder = vqxtest::makeTemporaryFolder("vqx-tls-groups");
    ASSERT_FALSE(g_configFolder.empty());
    const std::string path = g_configFolder + "/openssl.cnf";
    {
      // What a managed machine may carry: P-384 preferred for every TLS client.
      std::ofstream config(path, std::ios::binary);
      config << "openssl_conf = vqx_init\n"
                "[vqx_init]\nssl_conf = vqx_ssl\n"
                "[vqx_ssl]\nsystem_default = vqx_tls\n"
                "[vqx_tls]\nGroups = P-384:P-521:P-256:X25519\n";
    }
    vqxtest::setEnvironment("OPENSSL_CONF", path);
    // Read now, as the first start of OpenSSL in a process does (the Windows build's libcurl
    // starts OpenSSL without its configuration).
    ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr), 1);
    LibraryFixture::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    vqxtest::unsetEnvironment("OPENSSL_CONF");
    std::error_code ignored;
    std::filesystem::remove_all(g_configFolder, ignored);
  }
};

TEST_F(TlsGroups, PlainLibcurlFollowsTheConfigurationThatListsP384First) {
  // The control: without it the library's rows below could pass on OpenSSL's own defaults.
  HelloPeer peer;
  ASSERT_GT(peer.port(), 0);
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 10L);
  EXPECT_NE(curl_easy_perform(handle), CURLE_OK);
  curl_easy_cleanup(handle);
  const ClientHello hello = peer.hello();
  ASSERT_TRUE(hello.parsed);
  ASSERT_FALSE(hello.groups.empty());
  EXPECT_EQ(hello.groups.front(), kP384);
  EXPECT_EQ(hello.keyShares, std::vector<uint16_t>{kP384});
}

TEST_F(TlsGroups, TheLibraryOffersX25519FirstWithItsKeyShareThenTheNistCurves) {
  struct Row {
    const char* route;
    bool viaHttpsProxy;
  };
  for (const Row& row : {Row{"direct", false}, Row{"to an https:// proxy", true}}) {
    SCOPED_TRACE(row.route);
    HelloPeer peer;
    ASSERT_GT(peer.port(), 0);
    RestErrorInfo error{};
    int status = VQX_OK;
    if (row.viaHttpsProxy) {
      ProxySettings settings{};
      settings.flags = PROXY_ENABLED | PROXY_AUTH_NONE;
      settings.port = peer.port();
      std::strcpy(settings.host, "https://127.0.0.1");
      ASSERT_EQ(setProxySettings(&settings), VQX_OK);
      status = getQIXCloudRestAPIStatus(service().httpUrl().c_str(), &error);
      ASSERT_EQ(setProxySettings(nullptr), VQX_OK);
    } else {
      const std::string host = "127.0.0.1:" + std::to_string(peer.port());
      status = getQIXCloudRestAPIStatus(host.c_str(), &error);
    }
    // The peer ends the handshake after the hello: an honest transfer failure.
    EXPECT_EQ(status, VQX_E_TRANSFER);
    const ClientHello hello = peer.hello();
    ASSERT_TRUE(hello.parsed);
    EXPECT_EQ(hello.groups, (std::vector<uint16_t>{kX25519, kP256, kP384, kP521}));
    EXPECT_EQ(hello.keyShares, std::vector<uint16_t>{kX25519});
  }
}

TEST_F(TlsGroups, CallsStillSucceedOverX25519) {
  // The test service's handshake takes what the library now offers.
  service().script("/r3_zul/status", vqxtest::json(200, "{}"));
  RestErrorInfo error{};
  EXPECT_EQ(getQIXCloudRestAPIStatus(service().host().c_str(), &error), VQX_OK)
      << error.status << " " << error.message;
  EXPECT_EQ(service().requests().size(), 1u);
}

}  // namespace
