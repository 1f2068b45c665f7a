// No secret stays behind in the process: after each export that handles one (sign-in, refresh,
// import, unlock, a proxied call with a password) and after deinitZULRestClient, with the
// caller's records wiped, a scan of the process's own writable memory (/proc/self/maps and
// /proc/self/mem; on Windows VirtualQuery and ReadProcessMemory) finds no copy of the password, the
// tokens, the document key, the proxy password or its Base64 form.
//
// The scan would count the test's own copies too, so the test never holds a secret whole: each
// is random text kept as two halves that give it only when combined (masked ^ pad), written
// byte by byte straight into the caller's record, and the answers that carry one are scripted
// masked (Answer::bodyXor) for the test service to unmask on the way out. The scan compares
// memory with the combined bytes one at a time.
#include <gtest/gtest.h>
#ifdef _WIN32
// winsock2.h before windows.h, which libcurl's header brings in after it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "library_env.h"
#include "memory_regions.h"
#include "test_helpers.h"
#include "test_service.h"
#include "transport/curl_memory.h"

namespace {

using vqxtest::Answer;
using vqxtest::TestService;

constexpr unsigned char kWireMask = 0x5a;  // Answer::bodyXor of every answer with a secret

// ---------------------------------------------------------------------------------------
// Texts that exist whole only where the library put them
// ---------------------------------------------------------------------------------------

// A byte sequence read one byte at a time; no implementation keeps its bytes whole.
class Text {
 public:
  virtual ~Text() = default;
  virtual std::size_t size() const = 0;
  virtual unsigned char at(std::size_t i) const = 0;
};
using TextPtr = std::shared_ptr<const Text>;

// Random letters and digits, held as masked bytes and their pad.
class Secret : public Text {
 public:
  explicit Secret(std::size_t length) : masked_(length), pad_(length) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (std::size_t i = 0; i < length; ++i) {
      pad_[i] = static_cast<unsigned char>(random());
      masked_[i] = static_cast<unsigned char>(kAlphabet[random() % 62]) ^ pad_[i];
    }
  }
  std::size_t size() const override { return masked_.size(); }
  unsigned char at(std::size_t i) const override { return masked_[i] ^ pad_[i]; }

 private:
  std::vector<unsigned char> masked_, pad_;
};

class Plain : public Text {
 public:
  explicit Plain(std::string text) : text_(std::move(text)) {}
  std::size_t size() const override { return text_.size(); }
  unsigned char at(std::size_t i) const override { return static_cast<unsigned char>(text_[i]); }

 private:
  std::string text_;
};

class Joined : public Text {
 public:
  explicit Joined(std::vector<TextPtr> parts) : parts_(std::move(parts)) {}
  std::size_t size() const override {
    std::size_t total = 0;
    for (const TextPtr& part : parts_) total += part->size();
    return total;
  }
  unsigned char at(std::size_t i) const override {
    for (const TextPtr& part : parts_) {
      if (i < part->size()) return part->at(i);
      i -= part->size();
    }
    return 0;
  }

 private:
  std::vector<TextPtr> parts_;
};

// Standard Base64 with padding, one output character at a time.
class Base64Of : public Text {
 public:
  explicit Base64Of(TextPtr bytes) : bytes_(std::move(bytes)) {}
  std::size_t size() const override { return (bytes_->size() + 2) / 3 * 4; }
  unsigned char at(std::size_t i) const override {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t group = i / 4 * 3;  // the first of the three bytes this character codes
    const std::size_t n = bytes_->size();
    const std::size_t present = n - group >= 3 ? 3 : n - group;
    if (i % 4 > present) return '=';
    unsigned value = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      value = (value << 8) | (k < present ? bytes_->at(group + k) : 0u);
    }
    return static_cast<unsigned char>(kAlphabet[(value >> (18 - 6 * (i % 4))) & 63]);
  }

 private:
  TextPtr bytes_;
};

// The text from its byte `from` on.
class Tail : public Text {
 public:
  Tail(TextPtr whole, std::size_t from) : whole_(std::move(whole)), from_(from) {}
  std::size_t size() const override { return whole_->size() - from_; }
  unsigned char at(std::size_t i) const override { return whole_->at(from_ + i); }

 private:
  TextPtr whole_;
  std::size_t from_;
};

TextPtr plain(const std::string& text) {
  return std::make_shared<Plain>(text);
}
TextPtr join(std::vector<TextPtr> parts) {
  return std::make_shared<Joined>(std::move(parts));
}

// Writes the text into a caller's field, terminated.
void writeInto(char* field, std::size_t fieldSize, const Text& text) {
  ASSERT_LT(text.size(), fieldSize);
  for (std::size_t i = 0; i < text.size(); ++i) field[i] = static_cast<char>(text.at(i));
  field[text.size()] = '\0';
}

// A scripted answer whose body is `text`, masked for the wire.
Answer maskedAnswer(int status, const Text& text) {
  Answer answer = vqxtest::json(status, "");
  answer.bodyXor = kWireMask;
  answer.body.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    answer.body[i] = static_cast<char>(text.at(i) ^ kWireMask);
  }
  return answer;
}

// ---------------------------------------------------------------------------------------
// The scan
// ---------------------------------------------------------------------------------------

using Mapping = vqxtest::MemoryRegion;

#ifdef _WIN32
// The caller's own wipe of its records, which the compiler must not drop.
void explicit_bzero(void* data, std::size_t size) {
  SecureZeroMemory(data, size);
}
#endif

// Writable mappings of this process. Sanitizer shadow memory is mapped writable too but spans
// terabytes of address space that no heap comes near: anything above 64 GiB is left out.
std::vector<Mapping> writableMappings() {
  return vqxtest::writableRegions(std::uintptr_t(64) << 30);
}

struct Found {
  std::string where;  // mapping name and offset, for the report
};

// Every place in writable memory where `needle` lies whole. The scan's own buffer is a
// mapping of its own and is skipped.
class MemoryScan {
 public:
#ifdef _WIN32
  MemoryScan() {
    buffer_ = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, kChunk + kOverlap, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  ~MemoryScan() {
    if (buffer_ != nullptr) VirtualFree(buffer_, 0, MEM_RELEASE);
  }
  bool ready() const {
    return buffer_ != nullptr;
  }
#else
  MemoryScan() {
    buffer_ = static_cast<unsigned char*>(mmap(nullptr, kChunk + kOverlap, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    memFd_ = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  }
  ~MemoryScan() {
    if (buffer_ != MAP_FAILED) munmap(buffer_, kChunk + kOverlap);
    if (memFd_ >= 0) close(memFd_);
  }
  bool ready() const {
    return buffer_ != MAP_FAILED && memFd_ >= 0;
  }
#endif

  std::vector<Found> find(const Text& needle) const {
    std::vector<Found> found;
    const std::uintptr_t own = reinterpret_cast<std::uintptr_t>(buffer_);
    for (const Mapping& m : writableMappings()) {
      if (m.start <= own && own < m.end) continue;
      scanRange(m, needle, found);
    }
    return found;
  }

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  static constexpr std::size_t kOverlap = 4096;  // longer than any needle
  static constexpr std::size_t kPage = 4096;

  // Reads as much as can be read; an unreadable page reads as zeros.
#ifdef _WIN32
  static bool readPiece(std::uintptr_t address, unsigned char* out, std::size_t length) {
    SIZE_T got = 0;
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), out,
                             length, &got) &&
           got == length;
  }

  std::size_t readAt(std::uintptr_t address, unsigned char* out, std::size_t length) const {
    if (readPiece(address, out, length)) return length;
    for (std::size_t done = 0; done < length; done += kPage) {
      const std::size_t piece = std::min(kPage, length - done);
      if (!readPiece(address + done, out + done, piece)) std::memset(out + done, 0, piece);
    }
    return length;
  }
#else
  std::size_t readAt(std::uintptr_t address, unsigned char* out, std::size_t length) const {
    const ssize_t n = pread(memFd_, out, length, static_cast<off_t>(address));
    if (n == static_cast<ssize_t>(length)) return length;
    for (std::size_t done = 0; done < length; done += kPage) {
      const std::size_t piece = std::min(kPage, length - done);
      if (pread(memFd_, out + done, piece, static_cast<off_t>(address + done)) !=
          static_cast<ssize_t>(piece)) {
        std::memset(out + done, 0, piece);
      }
    }
    return length;
  }
#endif

  void scanRange(const Mapping& m, const Text& needle, std::vector<Found>& found) const {
    const std::size_t n = needle.size();
    const unsigned char first = needle.at(0);
    for (std::uintptr_t at = m.start; at < m.end; at += kChunk) {
      const std::size_t length = std::min<std::uintptr_t>(kChunk + kOverlap, m.end - at);
      readAt(at, buffer_, length);
      const std::size_t starts = std::min(kChunk, length);  // matches starting in this chunk
      for (std::size_t i = 0; i < starts;) {
        const void* hit = std::memchr(buffer_ + i, first, starts - i);
        if (hit == nullptr) break;
        i = static_cast<const unsigned char*>(hit) - buffer_;
        std::size_t k = 1;
        while (k < n && i + k < length && buffer_[i + k] == needle.at(k)) ++k;
        if (k == n) {
          std::ostringstream where;
          where << (m.name.empty() ? "[anonymous]" : m.name) << " +0x" << std::hex
                << (at + i - m.start);
          found.push_back({where.str()});
        }
        ++i;
      }
    }
  }

#ifdef _WIN32
  unsigned char* buffer_ = nullptr;
#else
  unsigned char* buffer_ = static_cast<unsigned char*>(MAP_FAILED);
  int memFd_ = -1;
#endif
};

std::string describe(const std::vector<Found>& found) {
  std::string out;
  for (const Found& f : found) out += "\n  at " + f.where;
  return out;
}

// ---------------------------------------------------------------------------------------
// The suite
// ---------------------------------------------------------------------------------------

class SecretsInMemory : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // The library's memory functions go in only with libcurl's first initialisation, so the
    // library starts before the test service's client initialises libcurl for itself.
    ASSERT_EQ(vqxtest::initLibraryOnce(), VQX_OK);
    ASSERT_TRUE(vqx::curlMemoryIsWiped()) << "libcurl was initialised before the library";
    TestService::get();
    // The scan's own first calls bind entry points of lazily bound libraries, and the loader
    // then saves the vector registers on the stack: made while a secret is in them, they would
    // leave the copies the scan counts. One whole scan, with a hit, before any secret exists.
    const MemoryScan warmUp;
    const Secret marker(40);
    std::vector<char> heapCopy(64);
    writeInto(heapCopy.data(), heapCopy.size(), marker);
    ASSERT_EQ(describe(warmUp.find(marker)).empty(), false);
    std::memset(heapCopy.data(), 0, heapCopy.size());
  }

 protected:
  void SetUp() override {
    ASSERT_EQ(vqxtest::initLibraryOnce(), VQX_OK);
    service().reset();
    vqxtest::restoreLibraryDefaults();
    ASSERT_TRUE(scan_.ready());
  }
  static TestService& service() { return TestService::get(); }

  // Who handled a secret in the library decides what may be left of it. JsonCpp's reader
  // builds every string member it decodes in a temporary string, and its writer every string
  // it escapes, and frees them without wiping; the library never sees those blocks. The C
  // runtime's free writes its own bookkeeping over the first 16 bytes of a freed block, so no
  // whole copy stays, but the rest of the text may (the README names this copy).
  enum class Passage { kLibraryAlone, kThroughJsonCpp };
  struct Needle {
    const char* label;
    TextPtr text;
    Passage passage;
  };
  static constexpr std::size_t kFreedHeader = 16;

  // Fails the test for every whole copy of every needle, and for every copy of a needle's text
  // past its first 16 bytes unless JsonCpp handled it; JsonCpp's partial copies are named in
  // the test's output and properties.
  void expectNoCopies(const std::vector<Needle>& needles) {
    for (const Needle& needle : needles) {
      const std::vector<Found> whole = scan_.find(*needle.text);
      EXPECT_TRUE(whole.empty()) << whole.size() << " copies of the " << needle.label
                                 << describe(whole);
      const std::vector<Found> rest = scan_.find(Tail(needle.text, kFreedHeader));
      if (needle.passage == Passage::kLibraryAlone) {
        EXPECT_TRUE(rest.empty()) << rest.size() << " copies of the " << needle.label
                                  << " past its first 16 bytes" << describe(rest);
      } else if (!rest.empty()) {
        RecordProperty(std::string("JsonCpp temporaries: ") + needle.label,
                       static_cast<int>(rest.size()));
        std::printf("note: %zu partial copies of the %s left by JsonCpp's temporaries\n",
                    rest.size(), needle.label);
      }
    }
  }

  // {"version":"3","access_token":"A","refresh_token_blob":"R","creation_time":...}
  static TextPtr tokenDocument(const TextPtr& access, const TextPtr& refresh) {
    return join({plain(R"({"version":"3","access_token":")"), access,
                 plain(R"(","refresh_token_blob":")"), refresh,
                 plain(R"(","creation_time":1700000000,"expires_in":3600})")});
  }
  static TextPtr blobAnswer(const TextPtr& access, const TextPtr& refresh) {
    return join({plain(R"({"zul_auth_blob":")"),
                 std::make_shared<Base64Of>(tokenDocument(access, refresh)), plain("\"}")});
  }

  MemoryScan scan_;
};

TEST_F(SecretsInMemory, Base64OfTheScanMatchesAPlainEncoder) {
  // The scan's Base64 is written apart from the library's; check it once against a plain one.
  for (const std::string text : {"", "a", "ab", "abc", "abcd", "user:pa ss:w0rd"}) {
    const Base64Of encoded(plain(text));
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) out += static_cast<char>(encoded.at(i));
    EXPECT_EQ(out, vqxtest::base64(text)) << text;
  }
}

TEST_F(SecretsInMemory, TheScanFindsASecretThatIsLeftBehind) {
  const auto secret = std::make_shared<Secret>(40);
  std::vector<char> leftBehind(64);
  writeInto(leftBehind.data(), leftBehind.size(), *secret);
  EXPECT_EQ(scan_.find(*secret).size(), 1u) << "a heap copy is found";
  std::memset(leftBehind.data(), 0, leftBehind.size());
  EXPECT_EQ(scan_.find(*secret).size(), 0u) << "and none once it is wiped";
}

TEST_F(SecretsInMemory, NoneAfterSignInAndRefresh) {
  for (const bool direct : {false, true}) {
    for (const std::string listener : {"https", "http"}) {
      SCOPED_TRACE(std::string(direct ? "direct tokens" : "blob") + " over " + listener);
      service().reset();
      setConfiguration(service().caFile().c_str(), nullptr, nullptr, nullptr,
                       direct ? CONFIG_DIRECT_AUTH : 0);
      const auto password = std::make_shared<Secret>(32);
      const auto access = std::make_shared<Secret>(48);
      const auto refresh = std::make_shared<Secret>(48);
      const auto newAccess = std::make_shared<Secret>(48);
      const auto newRefresh = std::make_shared<Secret>(48);
      const auto answer = [&](const TextPtr& a, const TextPtr& r) {
        return direct ? join({plain(R"({"access_token":")"), a, plain(R"(","refresh_token":")"), r,
                              plain("\"}")})
                      : blobAnswer(a, r);
      };
      service().scriptSequence(vqxtest::kDefaultAuthPath,
                               {maskedAnswer(200, *answer(access, refresh)),
                                maskedAnswer(200, *answer(newAccess, newRefresh))},
                               "POST");
      const std::string host = service().url(listener);

      auto context = std::make_unique<AuthContext>();
      std::memset(context.get(), 0, sizeof *context);
      std::strcpy(context->user, "alice");
      writeInto(context->password, sizeof context->password, *password);
      RestErrorInfo error{};
      ASSERT_EQ(authenticate(host.c_str(), "cust", "dom", nullptr, context.get(), &error), VQX_OK)
          << error.status << " " << error.message;
      ASSERT_EQ(context->accessToken[0], static_cast<char>(access->at(0)));
      explicit_bzero(context.get(), sizeof *context);
      // What a caller stores (the blob, or the direct answer whole) is the tokens too.
      const TextPtr stored = direct ? answer(access, refresh)
                                    : std::make_shared<Base64Of>(tokenDocument(access, refresh));
      const Passage storedPassage = direct ? Passage::kLibraryAlone : Passage::kThroughJsonCpp;
      expectNoCopies({{"password", password, Passage::kThroughJsonCpp},
                      {"access token", access, Passage::kThroughJsonCpp},
                      {"refresh token", refresh, Passage::kThroughJsonCpp},
                      {"stored text", stored, storedPassage}});

      // The refresh starts from the stored text, as a caller restores it.
      std::memset(context.get(), 0, sizeof *context);
      writeInto(context->authBlob, sizeof context->authBlob, *stored);
      ASSERT_EQ(refreshToken(host.c_str(), "cust", "dom", nullptr, context.get(), &error), VQX_OK)
          << error.status << " " << error.message;
      ASSERT_EQ(context->accessToken[0], static_cast<char>(newAccess->at(0)));
      explicit_bzero(context.get(), sizeof *context);
      const TextPtr newStored =
          direct ? answer(newAccess, newRefresh)
                 : std::make_shared<Base64Of>(tokenDocument(newAccess, newRefresh));
      expectNoCopies({{"old access token", access, Passage::kThroughJsonCpp},
                      {"old refresh token", refresh, Passage::kThroughJsonCpp},
                      {"new access token", newAccess, Passage::kThroughJsonCpp},
                      {"new refresh token", newRefresh, Passage::kThroughJsonCpp},
                      {"old stored text", stored, storedPassage},
                      {"new stored text", newStored, storedPassage}});
    }
  }
}

TEST_F(SecretsInMemory, NoneAfterImportingAStoredContext) {
  const auto access = std::make_shared<Secret>(48);
  const auto refresh = std::make_shared<Secret>(48);
  const Base64Of stored(tokenDocument(access, refresh));
  std::vector<char> text(stored.size() + 1);
  writeInto(text.data(), text.size(), stored);
  auto context = std::make_unique<AuthContext>();
  ASSERT_EQ(importAuthContext(text.data(), context.get()), VQX_OK);
  ASSERT_EQ(context->refreshTokenText[0], static_cast<char>(refresh->at(0)));
  explicit_bzero(text.data(), text.size());
  explicit_bzero(context.get(), sizeof *context);
  expectNoCopies({{"access token", access, Passage::kThroughJsonCpp},
                  {"refresh token", refresh, Passage::kThroughJsonCpp},
                  {"stored text", std::make_shared<Base64Of>(tokenDocument(access, refresh)),
                   Passage::kLibraryAlone}});
}

TEST_F(SecretsInMemory, NoneAfterUnlockingADocument) {
  const struct {
    const char* label;
    const char* listener;
    // Members around the key: the answer arrives in pieces and the body grows after the key is
    // in it (below the C runtime's mmap threshold, so the old blocks stay on the heap).
    std::size_t before, after;
  } cases[] = {{"https", "https", 0, 0},
               {"http", "http", 0, 0},
               {"http, long answer", "http", 1000, 100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    const auto key = std::make_shared<Secret>(44);
    const auto access = std::make_shared<Secret>(48);
    service().script(
        "/r3_zul/v1/zul/core/unlockDocument",
        maskedAnswer(
            200, *join({plain(R"({"before":")" + std::string(c.before, 'p') + R"(","fek":")"), key,
                        plain(R"(","after":")" + std::string(c.after, 'p') +
                              R"(","appliedPermission":{"print":true},)"
                              R"("offlinePolicy":{"allowOffline":false}})")})),
        "POST");
    DocumentInfo document{};
    std::strcpy(document.docHeader, "HDR");
    std::strcpy(document.filename, "a.txt");
    std::strcpy(document.location, "/docs");
    std::strcpy(document.uuid, "dev-1");
    std::strcpy(document.name, "Desk");
    std::strcpy(document.clientVersion, "1.2.3");
    std::strcpy(document.os, "Linux");
    std::strcpy(document.osVersion, "6.1");
    std::strcpy(document.type, "laptop");
    std::strcpy(document.make, "Maker");
    std::vector<char> authorization(64);
    writeInto(authorization.data(), authorization.size(), *access);
    auto permissions = std::make_unique<DocumentPermissions>();
    RestErrorInfo error{};
    const std::string host = service().url(c.listener);
    ASSERT_EQ(unlockDocument(host.c_str(), "cust", "dom", authorization.data(), &document,
                             permissions.get(), &error),
              VQX_OK)
        << error.status << " " << error.message;
    ASSERT_EQ(permissions->fek[0], static_cast<char>(key->at(0)));
    explicit_bzero(permissions.get(), sizeof *permissions);
    explicit_bzero(authorization.data(), authorization.size());
    expectNoCopies({{"document key", key, Passage::kThroughJsonCpp},
                    {"access token", access, Passage::kLibraryAlone}});
  }
}

TEST_F(SecretsInMemory, NoneAfterACallThroughAProxyWithAPassword) {
  // The test service serves as the proxy: it answers a plain-HTTP proxy request like any other
  // (its path decides) and refuses a CONNECT with its 404.
  service().script("/r3_zul/status", vqxtest::json(200, "{}"));
  const auto password = std::make_shared<Secret>(30);
  const TextPtr credentials = join({plain("proxyuser:"), password});
  const auto encoded = std::make_shared<Base64Of>(credentials);
  for (const bool plainHttp : {true, false}) {
    SCOPED_TRACE(plainHttp ? "plain-HTTP proxy request" : "CONNECT");
    auto settings = std::make_unique<ProxySettings>();
    std::memset(settings.get(), 0, sizeof *settings);
    settings->flags = PROXY_ENABLED | PROXY_AUTH_BASIC;
    settings->port = service().port("http");
    std::strcpy(settings->host, "localhost");
    std::strcpy(settings->user, "proxyuser");
    writeInto(settings->password, sizeof settings->password, *password);
    ASSERT_EQ(setProxySettings(settings.get()), VQX_OK);
    explicit_bzero(settings.get(), sizeof *settings);

    RestErrorInfo error{};
    const std::string host = plainHttp ? service().httpUrl() : service().host();
    const int result = getQIXCloudRestAPIStatus(host.c_str(), &error);
    if (plainHttp) {
      EXPECT_EQ(result, VQX_OK) << error.status << " " << error.message;
    } else {
      EXPECT_EQ(result, VQX_E_TRANSFER);
      EXPECT_EQ(error.status, 56) << "the CONNECT was refused: " << error.message;
    }
    expectNoCopies({{"proxy password", password, Passage::kLibraryAlone},
                    {"proxy credentials in Base64", encoded, Passage::kLibraryAlone}});
  }
  ASSERT_EQ(setProxySettings(nullptr), VQX_OK);
  // The service saw the credentials, so their absence here means something. (Reading its
  // records brings them into this process: only after the scans.)
  const std::vector<vqxtest::RecordedRequest> seen = service().requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string sent = seen[0].header("Proxy-Authorization");
  ASSERT_EQ(sent.substr(0, 6), "Basic ");
  EXPECT_EQ(sent.size(), 6 + encoded->size());
  EXPECT_EQ(sent[6], static_cast<char>(encoded->at(0)));
}

TEST_F(SecretsInMemory, NoneAfterDeinit) {
  const auto password = std::make_shared<Secret>(30);
  auto settings = std::make_unique<ProxySettings>();
  std::memset(settings.get(), 0, sizeof *settings);
  settings->flags = PROXY_ENABLED | PROXY_AUTH_BASIC;
  settings->port = vqxtest::unusedLoopbackPort();
  std::strcpy(settings->host, "localhost");
  std::strcpy(settings->user, "proxyuser");
  writeInto(settings->password, sizeof settings->password, *password);
  ASSERT_EQ(setProxySettings(settings.get()), VQX_OK);
  explicit_bzero(settings.get(), sizeof *settings);
  RestErrorInfo error{};
  EXPECT_EQ(getQIXCloudRestAPIStatus(service().host().c_str(), &error), VQX_E_TRANSFER);
  EXPECT_EQ(error.status, 7);

  deinitZULRestClient();
  expectNoCopies({{"proxy password", password, Passage::kLibraryAlone}});
  ASSERT_EQ(initZULRestClient(), VQX_OK);
}

}  // namespace
