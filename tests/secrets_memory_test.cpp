// No secret stays behind in the process: after each export that handles one (sign-in, refresh,
// import, unlock, a proxied call with a password) and after deinitZULRestClient, with the
// caller's records wiped, a scan of the process's own writable memory (/proc/self/maps and
// /proc/self/mem; on Windows VirtualQuery and ReadProcessMemory) finds no run of 16 or more
// consecutive bytes of the password, the tokens, the stored blob, the document key, the proxy
// password or its Base64 form: no whole copy, and no piece a freed block kept either.
//
// The scan would count the test's own copies too, so the test never holds a secret whole: each
// is random text kept as two halves that give it only when combined (masked ^ pad), written
// byte by byte straight into the caller's record, and the answers that carry one are scripted
// masked (Answer::bodyXor) for the test service to unmask on the way out. The scan compares
// memory with the combined bytes one at a time, and its anchors (below) are kept masked too.
//
// On Linux each export is followed at once by a signal: the kernel then writes every register,
// the vector registers with them, into the signal's frame, so a secret an export left in a
// register shows as a copy in memory. The suite runs twice, once with LD_BIND_NOW=1: lazily
// bound first calls after an export write the vector registers to the stack as well.
#include <gtest/gtest.h>
#ifdef _WIN32
// winsock2.h before windows.h, which libcurl's header brings in after it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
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
// terabytes of address space that no heap comes near: anything above 64 GiB is left out. (On
// 32-bit, 64 GiB does not fit an address: there no region is too large.)
std::vector<Mapping> writableMappings() {
  constexpr std::uint64_t kLargest = std::uint64_t(64) << 30;
  return vqxtest::writableRegions(
      static_cast<std::uintptr_t>(std::min<std::uint64_t>(kLargest, UINTPTR_MAX)));
}

struct Found {
  std::string where;  // mapping name and offset, for the report
};

// The shortest piece of a secret that counts as left behind. A freed block loses its first 16
// bytes or so to the C runtime's bookkeeping; whatever stays past them is a copy all the same.
constexpr std::size_t kShortestRun = 16;

// Every place in writable memory where kShortestRun or more consecutive bytes of a needle lie.
// The scan's own buffer is skipped, and only it: the system may merge it with the anonymous
// mappings around it into one region.
//
// Any such run holds one of the needle's 8-byte blocks that start at a multiple of 8 (its
// anchors): the scan looks for those and measures the run around each hit, so one pass over
// memory finds pieces from every offset.
class MemoryScan {
 public:
#ifdef _WIN32
  MemoryScan() {
    buffer_ = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, kBufferSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  ~MemoryScan() {
    if (buffer_ != nullptr) VirtualFree(buffer_, 0, MEM_RELEASE);
  }
  bool ready() const {
    return buffer_ != nullptr;
  }
#else
  MemoryScan() {
    buffer_ = static_cast<unsigned char*>(
        mmap(nullptr, kBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    memFd_ = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  }
  ~MemoryScan() {
    if (buffer_ != MAP_FAILED) munmap(buffer_, kBufferSize);
    if (memFd_ >= 0) close(memFd_);
  }
  bool ready() const {
    return buffer_ != MAP_FAILED && memFd_ >= 0;
  }
#endif

  std::vector<Found> findRuns(const Text& needle) const {
    std::vector<Found> found;
    const Anchors anchors(needle);
    const std::uintptr_t own = reinterpret_cast<std::uintptr_t>(buffer_);
    for (const Mapping& m : writableMappings()) {
      if (own + kBufferSize <= m.start || m.end <= own) {
        scanRange(m, needle, anchors, found);
        continue;
      }
      if (m.start < own) scanRange({m.start, own, m.name}, needle, anchors, found);
      if (own + kBufferSize < m.end) {
        scanRange({own + kBufferSize, m.end, m.name}, needle, anchors, found);
      }
    }
    return found;
  }

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  static constexpr std::size_t kOverlap = 4096;  // longer than any needle, before and after
  static constexpr std::size_t kBufferSize = kOverlap + kChunk + kOverlap;
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kAnchor = 8;

  static std::uint64_t load(const unsigned char* bytes) {
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }

  // The needle's anchors, each kept xor a constant: side by side in plain they would be the
  // needle itself, for the scan to find.
  class Anchors {
   public:
    explicit Anchors(const Text& needle) {
      for (std::size_t at = 0; at + kAnchor <= needle.size(); at += kAnchor) {
        unsigned char bytes[kAnchor];
        for (std::size_t k = 0; k < kAnchor; ++k) bytes[k] = needle.at(at + k);
        const std::uint64_t value = load(bytes);
        std::memset(bytes, 0, sizeof bytes);
        masked_.push_back({value ^ kMask, at});
        filter_[slot(value)] = true;
        for (std::size_t k = 0; k < kAnchor; ++k) held_[needle.at(at + k)] = true;
      }
    }
    // Whether some anchor holds the byte `c`.
    bool holds(unsigned char c) const { return held_[c]; }
    // The needle offsets of the anchors equal to `value`.
    template <typename F>
    void forEachMatch(std::uint64_t value, F&& onMatch) const {
      if (!filter_[slot(value)]) return;
      for (const auto& [masked, at] : masked_) {
        if ((masked ^ kMask) == value) onMatch(at);
      }
    }

   private:
    static constexpr std::uint64_t kMask = 0xa5c3f00f5a3c0ff0u;
    static std::size_t slot(std::uint64_t value) {
      return static_cast<std::size_t>((value * 0x9e3779b97f4a7c15u) >> 52);
    }
    std::vector<std::pair<std::uint64_t, std::size_t>> masked_;
    std::vector<bool> filter_ = std::vector<bool>(4096);
    bool held_[256] = {};
  };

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

  // Reads only its own buffer: a sanitizer's checks there would only slow the scan down.
#if defined(__clang__) || defined(__GNUC__)
  __attribute__((no_sanitize("address", "undefined")))
#endif
  void
  scanRange(const Mapping& m, const Text& needle, const Anchors& anchors,
            std::vector<Found>& found) const {
    const std::size_t n = needle.size();
    for (std::uintptr_t at = m.start; at < m.end; at += kChunk) {
      // The buffer holds up to kOverlap bytes before the chunk and after it, so that a run
      // around an anchor in the chunk is measured whole.
      const std::size_t before = std::min<std::uintptr_t>(kOverlap, at - m.start);
      const std::size_t length =
          std::min<std::uintptr_t>(before + kChunk + kOverlap, m.end - (at - before));
      readAt(at - before, buffer_, length);
      const std::size_t last = std::min(before + kChunk, length);  // anchor starts of the chunk
      for (std::size_t i = before; i + kAnchor <= length && i < last; ++i) {
        // No anchor holds the byte at i + 7, so none lies at i to i + 7: most of memory (zeros,
        // pointers, code) is passed over eight bytes at a time.
        if (!anchors.holds(buffer_[i + kAnchor - 1])) {
          i += kAnchor - 1;
          continue;
        }
        anchors.forEachMatch(load(buffer_ + i), [&](std::size_t offset) {
          std::size_t back = 0;
          while (back < offset && back < i &&
                 buffer_[i - back - 1] == needle.at(offset - back - 1)) {
            ++back;
          }
          std::size_t ahead = kAnchor;
          while (offset + ahead < n && i + ahead < length &&
                 buffer_[i + ahead] == needle.at(offset + ahead)) {
            ++ahead;
          }
          const std::size_t runStart = offset - back;
          // A run holds several anchors: it is reported at its first one.
          const std::size_t firstAnchor = (runStart + kAnchor - 1) / kAnchor * kAnchor;
          if (back + ahead < kShortestRun || offset != firstAnchor) return;
          std::ostringstream where;
          where << (m.name.empty() ? "[anonymous]" : m.name) << " +0x" << std::hex
                << (at - before + i - back - m.start) << std::dec << ": bytes " << runStart
                << " to " << offset + ahead << " of " << n;
          found.push_back({where.str()});
        });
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

#ifdef _WIN32
void signalAfterExport() {}
#else
// The signal's frame goes to a stack of its own, which nothing else writes: the registers it
// holds stay there for the scan, wherever the test's own calls take the thread's stack.
constexpr std::size_t kSignalStackSize = 256 * 1024;

void onProbeSignal(int) {}

bool installProbeSignal() {
  void* stack =
      mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return false;
  stack_t alternate{};
  alternate.ss_sp = stack;
  alternate.ss_size = kSignalStackSize;
  struct sigaction action {};
  action.sa_handler = &onProbeSignal;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  return sigaltstack(&alternate, nullptr) == 0 && sigaction(SIGUSR1, &action, nullptr) == 0;
}

// Right after an export returns, before any other call of the test's.
void signalAfterExport() {
  raise(SIGUSR1);
}
#endif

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
#ifndef _WIN32
    ASSERT_TRUE(installProbeSignal());
#endif
    signalAfterExport();  // its first call binds raise before a secret exists
    TestService::get();
    // The scan's own first calls bind entry points of lazily bound libraries, and the loader
    // then saves the vector registers on the stack: made while a secret is in them, they would
    // leave the copies the scan counts. One whole scan, with a hit, before any secret exists.
    const MemoryScan warmUp;
    const Secret marker(40);
    std::vector<char> heapCopy(64);
    writeInto(heapCopy.data(), heapCopy.size(), marker);
    ASSERT_EQ(describe(warmUp.findRuns(marker)).empty(), false);
    std::memset(heapCopy.data(), 0, heapCopy.size());
  }

 protected:
  void SetUp() override {
    ASSERT_EQ(vqxtest::initLibraryOnce(), VQX_OK);
    service().reset();
    vqxtest::restoreLibraryDefaults();
    ASSERT_TRUE(scan_.ready());
  }
  static TestService& service() {
    return TestService::get();
  }

  struct Needle {
    const char* label;
    TextPtr text;
  };

  // Fails the test for every run of kShortestRun or more bytes of every needle.
  void expectNoCopies(const std::vector<Needle>& needles) {
    for (const Needle& needle : needles) {
      const std::vector<Found> runs = scan_.findRuns(*needle.text);
      EXPECT_TRUE(runs.empty()) << runs.size() << " pieces of " << kShortestRun
                                << " bytes or more of the " << needle.label << describe(runs);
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

TEST_F(SecretsInMemory, TheScanFindsAPieceOf16BytesLeftBehind) {
  const auto secret = std::make_shared<Secret>(40);
  const struct {
    std::size_t from, to;  // the bytes of the secret left behind
    std::size_t found;
  } cases[] = {{0, 40, 1}, {3, 40, 1}, {0, 16, 1}, {11, 27, 1}, {24, 40, 1}, {11, 26, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("bytes " + std::to_string(c.from) + " to " + std::to_string(c.to));
    std::vector<char> leftBehind(64, '#');
    for (std::size_t i = c.from; i < c.to; ++i) leftBehind[i] = static_cast<char>(secret->at(i));
    EXPECT_EQ(scan_.findRuns(*secret).size(), c.found);
    std::memset(leftBehind.data(), 0, leftBehind.size());
    EXPECT_EQ(scan_.findRuns(*secret).size(), 0u) << "and none once it is wiped";
  }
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
      const int signedIn =
          authenticate(host.c_str(), "cust", "dom", nullptr, context.get(), &error);
      signalAfterExport();
      ASSERT_EQ(signedIn, VQX_OK) << error.status << " " << error.message;
      ASSERT_EQ(context->accessToken[0], static_cast<char>(access->at(0)));
      explicit_bzero(context.get(), sizeof *context);
      // What a caller stores (the blob, or the direct answer whole) is the tokens too.
      const TextPtr stored = direct ? answer(access, refresh)
                                    : std::make_shared<Base64Of>(tokenDocument(access, refresh));
      // The blob is secret whole; the direct answer's secrets are its tokens (its member names
      // are the same in every answer).
      std::vector<Needle> needles = {
          {"password", password}, {"access token", access}, {"refresh token", refresh}};
      if (!direct) needles.push_back({"stored blob", stored});
      expectNoCopies(needles);

      // The refresh starts from the stored text, as a caller restores it.
      std::memset(context.get(), 0, sizeof *context);
      writeInto(context->authBlob, sizeof context->authBlob, *stored);
      const int refreshed =
          refreshToken(host.c_str(), "cust", "dom", nullptr, context.get(), &error);
      signalAfterExport();
      ASSERT_EQ(refreshed, VQX_OK) << error.status << " " << error.message;
      ASSERT_EQ(context->accessToken[0], static_cast<char>(newAccess->at(0)));
      explicit_bzero(context.get(), sizeof *context);
      const TextPtr newStored =
          direct ? answer(newAccess, newRefresh)
                 : std::make_shared<Base64Of>(tokenDocument(newAccess, newRefresh));
      needles = {{"old access token", access},
                 {"old refresh token", refresh},
                 {"new access token", newAccess},
                 {"new refresh token", newRefresh}};
      if (!direct) {
        needles.push_back({"old stored blob", stored});
        needles.push_back({"new stored blob", newStored});
      }
      expectNoCopies(needles);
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
  const int imported = importAuthContext(text.data(), context.get());
  signalAfterExport();
  ASSERT_EQ(imported, VQX_OK);
  ASSERT_EQ(context->refreshTokenText[0], static_cast<char>(refresh->at(0)));
  explicit_bzero(text.data(), text.size());
  explicit_bzero(context.get(), sizeof *context);
  expectNoCopies({{"access token", access},
                  {"refresh token", refresh},
                  {"stored text", std::make_shared<Base64Of>(tokenDocument(access, refresh))}});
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
    const int unlocked = unlockDocument(host.c_str(), "cust", "dom", authorization.data(),
                                        &document, permissions.get(), &error);
    signalAfterExport();
    ASSERT_EQ(unlocked, VQX_OK) << error.status << " " << error.message;
    ASSERT_EQ(permissions->fek[0], static_cast<char>(key->at(0)));
    explicit_bzero(permissions.get(), sizeof *permissions);
    explicit_bzero(authorization.data(), authorization.size());
    expectNoCopies({{"document key", key}, {"access token", access}});
  }
}

// A generic call's URL is the caller's whole: a token may stand in its query or in its path.
// With the trace on, the scan runs while standard error still goes to a file, before the
// trace is read back into this process.
TEST_F(SecretsInMemory, NoneAfterAGenericCallWithATokenInItsUrl) {
  service().script("/generic/t", vqxtest::json(200, "{}"));
  const struct {
    const char* label;
    bool inPath;
    bool traced;
  } cases[] = {{"query, trace off", false, false},
               {"path, trace off", true, false},
               {"query, trace on", false, true},
               {"path, trace on", true, true}};
  const char* noLines[] = {nullptr};
  std::vector<TextPtr> sent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto token = std::make_shared<Secret>(48);
    sent.push_back(token);
    const TextPtr url = c.inPath ? join({plain(service().httpsUrl() + "/generic/"), token})
                                 : join({plain(service().httpsUrl() + "/generic/t?access_token="),
                                         token, plain("&page=2")});
    std::vector<char> urlField(url->size() + 1);
    writeInto(urlField.data(), urlField.size(), *url);
    const auto call = [&] {
      int32_t status = 0;
      char* body = nullptr;
      // An unscripted path: the service answers 404 (scripting it would hold the token here).
      EXPECT_EQ(genericRestCall("GET", urlField.data(), noLines, nullptr, &status, &body),
                c.inPath ? VQX_E_HTTP : VQX_OK);
      EXPECT_EQ(status, c.inPath ? 404 : 200);
      freeRestCallData(body);
      explicit_bzero(urlField.data(), urlField.size());
      expectNoCopies({{"token in the URL", token}});
    };
    if (!c.traced) {
      call();
      continue;
    }
    setDebugLevel(7);
    std::string trace = vqxtest::captureStderr(call);
    setDebugLevel(0);
    EXPECT_NE(trace.find(c.inPath ? "> GET /generic/" : "> GET /generic/t?access_token=********"),
              std::string::npos)
        << "the call was traced";
    explicit_bzero(trace.data(), trace.size());
  }
  // The service saw each token, so their absence above means something. (Reading its records
  // brings them into this process: only after the scans.)
  const std::vector<vqxtest::RecordedRequest> seen = service().requests();
  ASSERT_EQ(seen.size(), sent.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const std::size_t at =
        cases[i].inPath ? std::strlen("/generic/") : std::strlen("/generic/t?access_token=");
    ASSERT_GE(seen[i].target.size(), at + sent[i]->size()) << cases[i].label;
    std::size_t same = 0;
    while (same < sent[i]->size() &&
           static_cast<unsigned char>(seen[i].target[at + same]) == sent[i]->at(same)) {
      ++same;
    }
    EXPECT_EQ(same, sent[i]->size()) << cases[i].label;
  }
}

// A refresh path that ends in "/" puts the token in the path; the trace masks it there, and
// builds its text in wiping memory.
TEST_F(SecretsInMemory, NoneAfterATracedRefreshWithTheTokenInThePath) {
  ASSERT_EQ(setConfiguration(service().caFile().c_str(), nullptr, nullptr, "/auth/v1/refresh/", 0),
            VQX_OK);
  const auto access = std::make_shared<Secret>(48);
  const auto refresh = std::make_shared<Secret>(48);
  const auto stored = std::make_shared<Base64Of>(tokenDocument(access, refresh));
  auto context = std::make_unique<AuthContext>();
  std::memset(context.get(), 0, sizeof *context);
  writeInto(context->authBlob, sizeof context->authBlob, *stored);
  setDebugLevel(7);
  std::string trace = vqxtest::captureStderr([&] {
    RestErrorInfo error{};
    // The path holds the token, so it is not scripted: the service's 404 is the answer.
    EXPECT_EQ(refreshToken(service().host().c_str(), "cust", "dom", nullptr, context.get(), &error),
              VQX_E_HTTP);
    EXPECT_EQ(error.status, 404);
    explicit_bzero(context.get(), sizeof *context);
    expectNoCopies({{"access token", access}, {"refresh token", refresh}, {"stored blob", stored}});
  });
  setDebugLevel(0);
  EXPECT_NE(trace.find("> POST /auth/v1/refresh/******** HTTP/1.1"), std::string::npos) << trace;
  explicit_bzero(trace.data(), trace.size());
}

// Hands the library a Basic proxy, localhost:`port` as "proxyuser" with `password`, and wipes
// the record it was handed in at once: a copy found later is the library's own.
void setBasicProxy(int port, const Text& password) {
  auto settings = std::make_unique<ProxySettings>();
  std::memset(settings.get(), 0, sizeof *settings);
  settings->flags = PROXY_ENABLED | PROXY_AUTH_BASIC;
  settings->port = port;
  std::strcpy(settings->host, "localhost");
  std::strcpy(settings->user, "proxyuser");
  writeInto(settings->password, sizeof settings->password, password);
  const int set = setProxySettings(settings.get());
  signalAfterExport();
  ASSERT_EQ(set, VQX_OK);
  explicit_bzero(settings.get(), sizeof *settings);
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
    ASSERT_NO_FATAL_FAILURE(setBasicProxy(service().port("http"), *password));

    RestErrorInfo error{};
    const std::string host = plainHttp ? service().httpUrl() : service().host();
    const int result = getQIXCloudRestAPIStatus(host.c_str(), &error);
    signalAfterExport();
    if (plainHttp) {
      EXPECT_EQ(result, VQX_OK) << error.status << " " << error.message;
    } else {
      EXPECT_EQ(result, VQX_E_TRANSFER);
      EXPECT_EQ(error.status, 56) << "the CONNECT was refused: " << error.message;
    }
    expectNoCopies({{"proxy password", password}, {"proxy credentials in Base64", encoded}});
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

#ifdef _WIN64
// Windows x64: the registers a thread holds once an export has returned, read from outside it.
// The thread spins after the call (a loop that touches no vector register) while it is
// suspended and its context read: xmm0-15 and, through the context's extended state, the upper
// halves of ymm0-15. The kernel under Wine takes that context from the signal it suspends the
// thread with, so it is the registers as they were.
#ifndef CONTEXT_XSTATE
#define CONTEXT_XSTATE (CONTEXT_AMD64 | 0x00000040L)  // winnt.h of the Windows SDK; mingw lacks it
#endif

struct Registers {
  std::vector<std::array<unsigned char, 16>> blocks;  // 16 bytes each
  DWORD64 features = 0;  // the extended state components read besides xmm0-15
};

struct RegisterProbe {
  std::function<int()> call;
  int status = 0;
  std::atomic<int> phase{0};  // 1 once the call returned, 2 once the thread may end
};

DWORD WINAPI probeThread(void* argument) {
  auto* probe = static_cast<RegisterProbe*>(argument);
  probe->status = probe->call();
  probe->phase.store(1);
  // Bounded by count: the main thread lets it go within seconds.
  for (std::uint64_t i = 0; i < (std::uint64_t(1) << 36) && probe->phase.load() != 2; ++i) {
  }
  return 0;
}

// Runs `call` on a thread of its own and reads that thread's registers right after it returned.
bool registersAfter(const std::function<int()>& call, int& status, Registers& registers) {
  RegisterProbe probe;
  probe.call = call;
  const HANDLE thread = CreateThread(nullptr, 0, &probeThread, &probe, 0, nullptr);
  if (thread == nullptr) return false;
  for (int i = 0; i < 60000 && probe.phase.load() != 1; ++i) Sleep(1);
  bool read = false;
  if (probe.phase.load() == 1 && SuspendThread(thread) != static_cast<DWORD>(-1)) {
    DWORD length = 0;
    InitializeContext(nullptr, CONTEXT_ALL | CONTEXT_XSTATE, nullptr, &length);
    std::vector<unsigned char> buffer(length);
    CONTEXT* context = nullptr;
    if (length > 0 &&
        InitializeContext(buffer.data(), CONTEXT_ALL | CONTEXT_XSTATE, &context, &length) &&
        SetXStateFeaturesMask(
            context, GetEnabledXStateFeatures() & (XSTATE_MASK_AVX | XSTATE_MASK_AVX512)) &&
        GetThreadContext(thread, context)) {
      for (const M128A& xmm : context->FltSave.XmmRegisters) {
        std::array<unsigned char, 16> block;
        std::memcpy(block.data(), &xmm, 16);
        registers.blocks.push_back(block);
      }
      // ymm0-15's upper halves, zmm0-15's upper 256 bits, zmm16-31 whole, where the system
      // keeps them in a context.
      for (const DWORD feature :
           {DWORD(XSTATE_AVX), DWORD(XSTATE_AVX512_ZMM_H), DWORD(XSTATE_AVX512_ZMM)}) {
        DWORD size = 0;
        const auto* state =
            static_cast<const unsigned char*>(LocateXStateFeature(context, feature, &size));
        if (state == nullptr) continue;
        registers.features |= DWORD64(1) << feature;
        for (DWORD at = 0; at + 16 <= size; at += 16) {
          std::array<unsigned char, 16> block;
          std::memcpy(block.data(), state + at, 16);
          registers.blocks.push_back(block);
        }
      }
      read = true;
    }
    ResumeThread(thread);
  }
  probe.phase.store(2);
  WaitForSingleObject(thread, 30000);
  CloseHandle(thread);
  status = probe.status;
  return read;
}

// The registers' blocks that are 16 bytes of `needle`.
int blocksOf(const Registers& registers, const Text& needle) {
  int found = 0;
  for (const auto& block : registers.blocks) {
    for (std::size_t at = 0; at + 16 <= needle.size(); ++at) {
      std::size_t same = 0;
      while (same < 16 && block[same] == needle.at(at + same)) ++same;
      if (same == 16) {
        ++found;
        break;
      }
    }
  }
  return found;
}

TEST_F(SecretsInMemory, NoneInTheRegistersOfTheThreadAfterAnExport) {
  setConfiguration(service().caFile().c_str(), nullptr, nullptr, nullptr, 0);
  const auto password = std::make_shared<Secret>(32);
  const auto access = std::make_shared<Secret>(48);
  const auto refresh = std::make_shared<Secret>(48);
  service().script(vqxtest::kDefaultAuthPath, maskedAnswer(200, *blobAnswer(access, refresh)),
                   "POST");
  const std::string host = service().url("https");
  auto context = std::make_unique<AuthContext>();
  std::memset(context.get(), 0, sizeof *context);
  std::strcpy(context->user, "alice");
  writeInto(context->password, sizeof context->password, *password);
  int status = 0;
  Registers registers;
  RestErrorInfo error{};
  ASSERT_TRUE(registersAfter(
      [&] { return authenticate(host.c_str(), "cust", "dom", nullptr, context.get(), &error); },
      status, registers));
  ASSERT_EQ(status, VQX_OK) << error.status << " " << error.message;
  // Wine 8.0 keeps the AVX state in a context, not AVX-512's.
  std::cout << "registers read: " << registers.blocks.size()
            << " blocks of 16 bytes; extended state components 0x" << std::hex << registers.features
            << std::dec << "\n";
  const TextPtr stored = std::make_shared<Base64Of>(tokenDocument(access, refresh));
  for (const Needle& needle : std::vector<Needle>{{"password", password},
                                                  {"access token", access},
                                                  {"refresh token", refresh},
                                                  {"stored blob", stored}}) {
    EXPECT_EQ(blocksOf(registers, *needle.text), 0)
        << "registers with 16 bytes of the " << needle.label;
  }
  explicit_bzero(context.get(), sizeof *context);
}
#endif

TEST_F(SecretsInMemory, NoneAfterDeinit) {
  const auto password = std::make_shared<Secret>(30);
  ASSERT_NO_FATAL_FAILURE(setBasicProxy(vqxtest::freeLoopbackPort(), *password));
  RestErrorInfo error{};
  EXPECT_EQ(getQIXCloudRestAPIStatus(service().host().c_str(), &error), VQX_E_TRANSFER);
  EXPECT_EQ(error.status, 7);

  deinitZULRestClient();
  expectNoCopies({{"proxy password", password}});
  ASSERT_EQ(initZULRestClient(), VQX_OK);
}

}  // namespace
