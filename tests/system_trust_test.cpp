// CONFIG_SYSTEM_TRUST: the system's certificates beside the caller's CA file, for the service
// and an https:// proxy alike. On Linux the system's roots are OpenSSL's default file and
// folder, replaced here through SSL_CERT_FILE and SSL_CERT_DIR; under Wine they are the test
// prefix's current-user ROOT and Disallowed stores.
#include <gtest/gtest.h>

// Before OpenSSL, which undoes the names wincrypt.h defines over its own.
#ifdef _WIN32
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>
#endif

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "VantQixRestClient.h"
#include "library_env.h"
#include "platform/system_certificates.h"
#include "test_helpers.h"
#include "tls/system_trust.h"

namespace {

// The certificate of a PEM file, or null.
X509* readPem(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return certificate;
}

std::string derOf(X509* certificate) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(certificate, &der);
  if (size <= 0) return "";
  std::string blob(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return blob;
}

// `count` self-signed roots that sign nothing the test service serves, under one key: a bloated
// store as a managed desktop may carry.
std::vector<std::string> bulkRoots(int count) {
  std::vector<std::string> roots;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return roots;
  for (int i = 0; i < count; ++i) {
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), i + 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_NAME* name = X509_get_subject_name(certificate);
    const std::string common = "vqx bulk root " + std::to_string(i);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    if (X509_sign(certificate, key, EVP_sha256()) > 0) roots.push_back(derOf(certificate));
    X509_free(certificate);
  }
  EVP_PKEY_free(key);
  return roots;
}

#ifdef _WIN32

// Adds certificates to one of the current user's system stores of the test prefix and takes
// them out again when it goes, so that later tests see the prefix as it was.
class UserStoreEntries {
 public:
  explicit UserStoreEntries(const wchar_t* name) : name_(name) {
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
  }
  ~UserStoreEntries() {
    if (store_ != nullptr) CertCloseStore(store_, 0);
    // Wine writes a deletion to the registry only at a forced commit (a plain close or
    // commit leaves the certificate there), and going on enumerating after a delete goes round
    // for ever: the ones to delete are gathered first. Bounded, as a store may hold anything.
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name_);
    if (store == nullptr) return;
    std::vector<PCCERT_CONTEXT> doomed;
    PCCERT_CONTEXT context = nullptr;
    for (int seen = 0;
         seen < 100000 && (context = CertEnumCertificatesInStore(store, context)) != nullptr;
         ++seen) {
      const std::string der(reinterpret_cast<const char*>(context->pbCertEncoded),
                            context->cbCertEncoded);
      if (added_.count(der) != 0) doomed.push_back(CertDuplicateCertificateContext(context));
    }
    if (context != nullptr) CertFreeCertificateContext(context);
    for (PCCERT_CONTEXT entry : doomed) CertDeleteCertificateFromStore(entry);  // frees it
    CertControlStore(store, CERT_STORE_CTRL_COMMIT_FORCE_FLAG, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, 0);
  }
  UserStoreEntries(const UserStoreEntries&) = delete;
  UserStoreEntries& operator=(const UserStoreEntries&) = delete;

  bool add(const std::string& der) {
    if (store_ == nullptr ||
        !CertAddEncodedCertificateToStore(
            store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
            static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      return false;
    }
    added_.insert(der);
    return true;
  }
  // Wine's registry-backed stores write what was added when they close or are told to commit:
  // until then another opening of the store does not see it.
  bool commit() { return CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr) != FALSE; }

 private:
  const wchar_t* name_;
  HCERTSTORE store_ = nullptr;
  std::set<std::string> added_;
};

std::string testCaDer(const std::string& path) {
  X509* certificate = readPem(path);
  if (certificate == nullptr) return "";
  std::string der = derOf(certificate);
  X509_free(certificate);
  return der;
}

#endif  // _WIN32

// Every call's own limit, and what the end of a call may take past it (the handle's clean-up,
// a busy machine's scheduling).
constexpr std::chrono::seconds kCallLimit{15};
constexpr std::chrono::seconds kMargin{3};
// Far above any read the suites make (a store of 5,000 took 20 s under Wine on busy CPUs).
constexpr std::chrono::milliseconds kLongestRead{180000};

// The suite ends as a program should, with deinit: the last read's thread is joined there (or
// at the next read), and ThreadSanitizer takes one left unjoined at exit for a leak.
class DeinitAtTheEnd : public ::testing::Environment {
 public:
  void TearDown() override { deinitZULRestClient(); }
};
const ::testing::Environment* const kDeinitAtTheEnd =
    ::testing::AddGlobalTestEnvironment(new DeinitAtTheEnd);

class SystemTrust : public vqxtest::LibraryFixture {
 protected:
  void TearDown() override {
    vqx::system_trust_detail::setLifetimeForTests(vqx::kSystemTrustLifetime);
#ifndef _WIN32
    vqxtest::unsetEnvironment("SSL_CERT_FILE");
    vqxtest::unsetEnvironment("SSL_CERT_DIR");
#endif
    setConfiguration(service().caFile().c_str(), nullptr, nullptr, nullptr, 0);
  }

  std::string missingCaFile() const {
    return service().runDir() + "/no-such-ca.pem";
  }

  // A status check of `listener`, directly or through the TLS listener `proxy`.
  int statusOf(const std::string& listener, const std::string& proxy, RestErrorInfo& error) {
    service().script("/r3_zul/status", vqxtest::json(200, "{}"));
    if (proxy.empty()) return getQIXCloudRestAPIStatus(service().url(listener).c_str(), &error);
    return statusThroughHttpsProxy(proxy, error);
  }

  // A call whose system store may still be being read: it succeeds, or ends with the
  // timing-out status naming the read, within the call's limit either way.
  void expectSuccessOrHonestTimeout(const char* store) {
    RestErrorInfo error{};
    const auto started = std::chrono::steady_clock::now();
    const int status = statusOf("https", "", error);
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("first call with %s: %.0f ms, status %d (%d)\n", store,
                std::chrono::duration<double, std::milli>(took).count(), status, error.status);
    EXPECT_LE(took, kCallLimit + kMargin);
    if (status != VQX_OK) {
      EXPECT_EQ(status, VQX_E_TRANSFER);
      EXPECT_EQ(error.status, 28) << error.message;
      EXPECT_NE(std::strstr(error.message, "system's certificate stores"), nullptr)
          << error.message;
    }
  }

  // The first call may find the store still being read; once it is, three status checks that
  // must all succeed, each one's time printed.
  void expectCallsSucceed(const char* store) {
    expectSuccessOrHonestTimeout(store);
    ASSERT_TRUE(vqx::system_trust_detail::waitForReadForTests(kLongestRead));
    for (int call = 0; call < 3; ++call) {
      SCOPED_TRACE(call);
      RestErrorInfo error{};
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(statusOf("https", "", error), VQX_OK) << error.status << " " << error.message;
      std::printf(
          "call %d with %s: %.0f ms\n", call, store,
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count());
    }
  }
};

#ifndef _WIN32

// An OpenSSL CA folder holding `pemFile` under its subject hash, as c_rehash names it.
std::string hashedFolderWith(const std::string& folder, const std::string& pemFile) {
  X509* certificate = readPem(pemFile);
  if (certificate == nullptr) return "";
  char name[32];
  std::snprintf(name, sizeof name, "/%08lx.0", X509_subject_name_hash(certificate));
  X509_free(certificate);
  std::ifstream in(pemFile, std::ios::binary);
  std::ofstream out(folder + name, std::ios::binary);
  out << in.rdbuf();
  return out ? folder : "";
}

TEST_F(SystemTrust, AddsOpenSslsDefaultFileAndFolderToTheCallersFile) {
  const std::string emptyFolder = service().runDir() + "/empty-certs";
  const std::string otherFolder = service().runDir() + "/other-certs";
  ASSERT_TRUE(std::filesystem::create_directories(emptyFolder));
  ASSERT_TRUE(std::filesystem::create_directories(otherFolder));
  ASSERT_EQ(hashedFolderWith(otherFolder, service().otherCaFile()), otherFolder);
  const std::string testCa = service().caFile();
  const std::string otherCa = service().otherCaFile();
  const std::string missing = missingCaFile();
  const struct {
    const char* label;
    std::string callerFile;
    std::string systemFile;    // SSL_CERT_FILE
    std::string systemFolder;  // SSL_CERT_DIR
    int flags;
    const char* listener;
    const char* proxy;  // "" for a direct call
    int status;         // of the call
    int errorStatus;    // RestErrorInfo::status when it fails
  } cases[] = {
      {"system file trusted with the flag", otherCa, testCa, emptyFolder, CONFIG_SYSTEM_TRUST,
       "https", "", VQX_OK, 0},
      {"system file ignored without it", otherCa, testCa, emptyFolder, 0, "https", "",
       VQX_E_TRANSFER, 60},
      {"caller's file still trusted", testCa, otherCa, emptyFolder, CONFIG_SYSTEM_TRUST, "https",
       "", VQX_OK, 0},
      {"and the system's beside it", testCa, otherCa, emptyFolder, CONFIG_SYSTEM_TRUST,
       "https_other_ca", "", VQX_OK, 0},
      {"system folder trusted", testCa, missing, otherFolder, CONFIG_SYSTEM_TRUST, "https_other_ca",
       "", VQX_OK, 0},
      {"neither trusts the peer", testCa, missing, emptyFolder, CONFIG_SYSTEM_TRUST,
       "https_other_ca", "", VQX_E_TRANSFER, 60},
      {"host still checked", otherCa, testCa, emptyFolder, CONFIG_SYSTEM_TRUST, "https_wrong_host",
       "", VQX_E_TRANSFER, 60},
      {"missing caller file: the system's alone", missing, testCa, emptyFolder, CONFIG_SYSTEM_TRUST,
       "https", "", VQX_OK, 0},
      {"missing caller file, system does not trust the peer", missing, otherCa, emptyFolder,
       CONFIG_SYSTEM_TRUST, "https", "", VQX_E_TRANSFER, 60},
      {"missing caller file without the flag", missing, testCa, emptyFolder, 0, "https", "",
       VQX_E_TRANSFER, 77},
      {"no checks at all without verification", missing, missing, emptyFolder,
       CONFIG_SYSTEM_TRUST | CONFIG_NO_TLS_VERIFY, "https", "", VQX_OK, 0},
      {"https proxy trusted by the system", testCa, otherCa, emptyFolder, CONFIG_SYSTEM_TRUST, "",
       "https_other_ca", VQX_OK, 0},
      {"https proxy not without the flag", testCa, otherCa, emptyFolder, 0, "", "https_other_ca",
       VQX_E_TRANSFER, 60},
      {"https proxy, missing caller file", missing, testCa, emptyFolder, CONFIG_SYSTEM_TRUST, "",
       "https", VQX_OK, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    vqxtest::setEnvironment("SSL_CERT_FILE", c.systemFile);
    vqxtest::setEnvironment("SSL_CERT_DIR", c.systemFolder);
    // setConfiguration makes the next request read the system's certificates again.
    ASSERT_EQ(setConfiguration(c.callerFile.c_str(), nullptr, nullptr, nullptr, c.flags), VQX_OK);
    RestErrorInfo error{};
    EXPECT_EQ(statusOf(c.listener, c.proxy, error), c.status)
        << error.status << " " << error.message;
    if (c.status != VQX_OK) {
      EXPECT_EQ(error.status, c.errorStatus) << error.message;
      EXPECT_TRUE(service().requests().empty()) << "nothing reached an untrusted peer";
    } else {
      EXPECT_EQ(service().requests().size(), 1u);
    }
  }
}

// A session resumed under the system's trust would skip the certificate check: one made while
// the system trusted the peer must not carry a call once it no longer does.
TEST_F(SystemTrust, NoSessionOutlivesTheSystemTrustItWasMadeUnder) {
  const std::string emptyFolder = service().runDir() + "/empty-certs-2";
  ASSERT_TRUE(std::filesystem::create_directories(emptyFolder));
  vqxtest::setEnvironment("SSL_CERT_DIR", emptyFolder);
  const int flags[] = {CONFIG_SYSTEM_TRUST, CONFIG_SYSTEM_TRUST, 0};
  const std::string files[] = {service().caFile(), service().otherCaFile(), service().caFile()};
  const int expected[] = {VQX_OK, VQX_E_TRANSFER, VQX_E_TRANSFER};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    vqxtest::setEnvironment("SSL_CERT_FILE", files[i]);
    ASSERT_EQ(
        setConfiguration(service().otherCaFile().c_str(), nullptr, nullptr, nullptr, flags[i]),
        VQX_OK);
    RestErrorInfo error{};
    EXPECT_EQ(statusOf("https", "", error), expected[i]) << error.message;
    if (expected[i] != VQX_OK) {
      EXPECT_EQ(error.status, 60) << error.message;
    }
  }
}

// Requests running at once share the system's store, and one of them reads it again after
// it is marked stale while the others verify against the old one.
TEST_F(SystemTrust, RequestsAtOnceShareTheSystemsStore) {
  const std::string emptyFolder = service().runDir() + "/empty-certs-4";
  ASSERT_TRUE(std::filesystem::create_directories(emptyFolder));
  vqxtest::setEnvironment("SSL_CERT_FILE", service().caFile());
  vqxtest::setEnvironment("SSL_CERT_DIR", emptyFolder);
  ASSERT_EQ(setConfiguration(service().otherCaFile().c_str(), nullptr, nullptr, nullptr,
                             CONFIG_SYSTEM_TRUST),
            VQX_OK);
  service().script("/r3_zul/status", vqxtest::json(200, "{}"));
  constexpr int kThreads = 6;
  constexpr int kCalls = 4;
  int results[kThreads][kCalls] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int call = 0; call < kCalls; ++call) {
        RestErrorInfo error{};
        results[t][call] = getQIXCloudRestAPIStatus(service().httpsUrl().c_str(), &error);
      }
    });
  }
  // A new read of the same trust while the calls run (setConfiguration itself is for when
  // none runs).
  vqx::markSystemTrustStale();
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int call = 0; call < kCalls; ++call)
      EXPECT_EQ(results[t][call], VQX_OK) << t << " " << call;
  }
}

// A system bundle of 5,000 roots is read once and the call still ends well within its limit.
TEST_F(SystemTrust, ReadsABundleOfFiveThousandRoots) {
  const std::vector<std::string> roots = bulkRoots(5000);
  ASSERT_EQ(roots.size(), 5000u);
  const std::string bundle = service().runDir() + "/bulk-roots.pem";
  const std::string emptyFolder = service().runDir() + "/empty-certs-3";
  ASSERT_TRUE(std::filesystem::create_directories(emptyFolder));
  {
    FILE* out = std::fopen(bundle.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    for (const std::string& der : roots) {
      const unsigned char* in = reinterpret_cast<const unsigned char*>(der.data());
      X509* certificate = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
      ASSERT_NE(certificate, nullptr);
      PEM_write_X509(out, certificate);
      X509_free(certificate);
    }
    X509* testCa = readPem(service().caFile());
    ASSERT_NE(testCa, nullptr);
    PEM_write_X509(out, testCa);
    X509_free(testCa);
    std::fclose(out);
  }
  vqxtest::setEnvironment("SSL_CERT_FILE", bundle);
  vqxtest::setEnvironment("SSL_CERT_DIR", emptyFolder);
  ASSERT_EQ(setConfiguration(service().otherCaFile().c_str(), nullptr, nullptr, nullptr,
                             CONFIG_SYSTEM_TRUST),
            VQX_OK);
  expectCallsSucceed("5,000 system roots");
}

// A system roots' file that is a FIFO, read as slowly as its writer feeds it.
class SlowRootFile {
 public:
  explicit SlowRootFile(const std::string& path) : path_(path) {
    std::remove(path.c_str());
    made_ = mkfifo(path.c_str(), 0600) == 0;
  }
  ~SlowRootFile() { std::remove(path_.c_str()); }
  SlowRootFile(const SlowRootFile&) = delete;
  SlowRootFile& operator=(const SlowRootFile&) = delete;

  bool made() const { return made_; }
  // Opens for writing and closes at once: the reader sees the end of an empty file. False
  // when no reader has it open yet.
  bool openAndLeave() {
    const int fifo = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) return false;
    close(fifo);
    return true;
  }
  // Writes `pemFile` whole and closes: the reader sees the file's end. False when no reader
  // has the FIFO open (opening for writing does not wait for one).
  bool feed(const std::string& pemFile) {
    std::ifstream in(pemFile, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int fifo = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) return false;
    // A certificate is far below the FIFO's buffer: the write does not wait.
    const bool whole =
        !pem.empty() && write(fifo, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    close(fifo);
    return whole;
  }

 private:
  std::string path_;
  bool made_ = false;
};

// The number of this process's threads.
std::size_t threadCount() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A read that outlasts the calls' limit holds none of them past it, nor on one another, and
// never lets one go out without the system's trust; the call after the read succeeds with it.
TEST_F(SystemTrust, AReadThatOutlastsTheCallsEndsThemWithinTheirLimit) {
  const std::string emptyFolder = service().runDir() + "/empty-certs-5";
  ASSERT_TRUE(std::filesystem::create_directories(emptyFolder));
  SlowRootFile roots(service().runDir() + "/slow-roots.pem");
  ASSERT_TRUE(roots.made());
  vqxtest::setEnvironment("SSL_CERT_FILE", service().runDir() + "/slow-roots.pem");
  vqxtest::setEnvironment("SSL_CERT_DIR", emptyFolder);
  // The caller's file does not trust the service: only the system's roots would.
  ASSERT_EQ(setConfiguration(service().otherCaFile().c_str(), nullptr, nullptr, nullptr,
                             CONFIG_SYSTEM_TRUST),
            VQX_OK);
  service().script("/r3_zul/status", vqxtest::json(200, "{}"));
  constexpr int kCalls = 3;
  struct Outcome {
    int status = 0;
    RestErrorInfo error{};
    std::chrono::steady_clock::duration took{};
  } outcomes[kCalls];
  std::vector<std::thread> threads;
  for (Outcome& outcome : outcomes) {
    threads.emplace_back([&outcome] {
      const auto started = std::chrono::steady_clock::now();
      outcome.status = getQIXCloudRestAPIStatus(service().httpsUrl().c_str(), &outcome.error);
      outcome.took = std::chrono::steady_clock::now() - started;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Outcome& outcome : outcomes) {
    EXPECT_EQ(outcome.status, VQX_E_TRANSFER);
    EXPECT_EQ(outcome.error.status, 28) << outcome.error.message;
    EXPECT_NE(std::strstr(outcome.error.message, "system's certificate stores"), nullptr)
        << outcome.error.message;
    EXPECT_LE(outcome.took, kCallLimit + kMargin);
  }
  EXPECT_TRUE(service().requests().empty()) << "nothing went out without the system's trust";

  // The read still runs: it takes what the writer gives now, and the next call waits for it.
  ASSERT_TRUE(roots.feed(service().caFile()));
  RestErrorInfo error{};
  EXPECT_EQ(getQIXCloudRestAPIStatus(service().httpsUrl().c_str(), &error), VQX_OK)
      << error.status << " " << error.message;
  EXPECT_EQ(service().requests().size(), 1u);
}

// Roots' files that give no system roots, each read without holding the call: past the cap
// of certificates (the same one repeated: the count is what the cap looks at), a folder, and a
// FIFO whose writer leaves without a byte. The test CA is in each but must not be trusted.
TEST_F(SystemTrust, OddRootFilesGiveNoSystemRoots) {
  const std::string emptyFolder = service().runDir() + "/empty-certs-7";
  ASSERT_TRUE(std::filesystem::create_directories(emptyFolder));
  const std::string overCap = service().runDir() + "/over-cap-roots.pem";
  {
    std::ifstream in(service().caFile(), std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(pem.empty());
    std::ofstream out(overCap, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i <= vqx::platform::kMaxSystemCertificates; ++i) out << pem;
    ASSERT_TRUE(out);
  }
  const std::string folder = service().runDir() + "/roots-folder.pem";
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  SlowRootFile emptyFifo(service().runDir() + "/empty-fifo-roots.pem");
  ASSERT_TRUE(emptyFifo.made());
  const struct {
    const char* label;
    std::string file;
    bool fifo;
  } cases[] = {
      {"more certificates than the cap", overCap, false},
      {"a folder", folder, false},
      {"a FIFO closed without a byte", service().runDir() + "/empty-fifo-roots.pem", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    vqxtest::setEnvironment("SSL_CERT_FILE", c.file);
    vqxtest::setEnvironment("SSL_CERT_DIR", emptyFolder);
    ASSERT_EQ(setConfiguration(service().otherCaFile().c_str(), nullptr, nullptr, nullptr,
                               CONFIG_SYSTEM_TRUST),
              VQX_OK);
    // The read starts with the call below; the FIFO's writer comes once it has the FIFO open.
    std::thread writer;
    if (c.fifo) {
      writer = std::thread([&emptyFifo] {
        // Bounded: the reader has the FIFO open within moments of the call's start.
        for (int i = 0; i < 1000 && !emptyFifo.openAndLeave(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    }
    RestErrorInfo error{};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(statusOf("https", "", error), VQX_E_TRANSFER);
    EXPECT_EQ(error.status, 60) << error.message;
    EXPECT_LE(std::chrono::steady_clock::now() - started, kCallLimit + kMargin);
    EXPECT_TRUE(service().requests().empty());
    if (writer.joinable()) writer.join();
  }
}

// deinit stops a read that waits for a slow file and joins its thread: nothing of the
// library's runs on after it.
TEST_F(SystemTrust, DeinitStopsARunningReadAndLeavesNoThreadBehind) {
  const std::string emptyFolder = service().runDir() + "/empty-certs-6";
  ASSERT_TRUE(std::filesystem::create_directories(emptyFolder));
  SlowRootFile roots(service().runDir() + "/never-fed-roots.pem");
  ASSERT_TRUE(roots.made());
  vqxtest::setEnvironment("SSL_CERT_FILE", service().runDir() + "/never-fed-roots.pem");
  vqxtest::setEnvironment("SSL_CERT_DIR", emptyFolder);
  ASSERT_EQ(setConfiguration(service().otherCaFile().c_str(), nullptr, nullptr, nullptr,
                             CONFIG_SYSTEM_TRUST),
            VQX_OK);
  // A new start, so that no worker of an earlier read is still on its way out (it frees the
  // trust it replaced, which takes its time for a big store).
  deinitZULRestClient();
  ASSERT_EQ(initZULRestClient(), VQX_OK);
  ASSERT_EQ(setConfiguration(service().otherCaFile().c_str(), nullptr, nullptr, nullptr,
                             CONFIG_SYSTEM_TRUST),
            VQX_OK);
  const std::size_t before = threadCount();
  EXPECT_TRUE(vqx::awaitSystemTrust(vqx::Deadline::after(std::chrono::milliseconds(100))).timedOut);
  EXPECT_EQ(threadCount(), before + 1) << "one worker reads";
  EXPECT_TRUE(vqx::awaitSystemTrust(vqx::Deadline::after(std::chrono::milliseconds(100))).timedOut);
  EXPECT_EQ(threadCount(), before + 1) << "and no second one beside it";
  const auto started = std::chrono::steady_clock::now();
  deinitZULRestClient();
  EXPECT_LE(std::chrono::steady_clock::now() - started, kMargin);
  EXPECT_EQ(threadCount(), before);
  ASSERT_EQ(initZULRestClient(), VQX_OK);
  vqxtest::restoreLibraryDefaults();
}

#endif  // !_WIN32

#ifdef _WIN32

TEST_F(SystemTrust, TrustsTheUsersRootStoreAndRefusesItsDisallowedStore) {
  const std::string testCa = testCaDer(service().caFile());
  ASSERT_FALSE(testCa.empty());
  const std::string otherCa = service().otherCaFile();
  const std::string missing = missingCaFile();
  const struct {
    const char* label;
    std::string callerFile;
    int flags;
    int status;
    int errorStatus;
  } inRoot[] =
      {
          {"root from the store with the flag", otherCa, CONFIG_SYSTEM_TRUST, VQX_OK, 0},
          {"not without it", otherCa, 0, VQX_E_TRANSFER, 60},
          {"missing caller file: the store alone", missing, CONFIG_SYSTEM_TRUST, VQX_OK, 0},
      },
    refused[] = {
        {"in Disallowed too: refused", otherCa, CONFIG_SYSTEM_TRUST, VQX_E_TRANSFER, 60},
        {"refused even from the caller's own file", service().caFile(), CONFIG_SYSTEM_TRUST,
         VQX_E_TRANSFER, 60},
        {"no effect without the flag", service().caFile(), 0, VQX_OK, 0},
    };
  const auto run = [&](const auto& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      service().reset();
      ASSERT_EQ(setConfiguration(c.callerFile.c_str(), nullptr, nullptr, nullptr, c.flags), VQX_OK);
      RestErrorInfo error{};
      EXPECT_EQ(statusOf("https", "", error), c.status) << error.status << " " << error.message;
      if (c.status != VQX_OK) {
        EXPECT_EQ(error.status, c.errorStatus) << error.message;
        EXPECT_TRUE(service().requests().empty()) << "nothing reached an untrusted peer";
      } else {
        EXPECT_EQ(service().requests().size(), 1u);
      }
    }
  };
  // Without the test CA in the store, the flag alone trusts nothing new.
  ASSERT_EQ(setConfiguration(otherCa.c_str(), nullptr, nullptr, nullptr, CONFIG_SYSTEM_TRUST),
            VQX_OK);
  {
    RestErrorInfo error{};
    EXPECT_EQ(statusOf("https", "", error), VQX_E_TRANSFER);
    EXPECT_EQ(error.status, 60) << error.message;
  }
  UserStoreEntries root(L"ROOT");
  ASSERT_TRUE(root.add(testCa));
  ASSERT_TRUE(root.commit());
  run(inRoot);
  UserStoreEntries disallowed(L"Disallowed");
  ASSERT_TRUE(disallowed.add(testCa));
  ASSERT_TRUE(disallowed.commit());
  run(refused);
}

// A ROOT store of 5,000 certificates is read once and the call still ends within its limit.
TEST_F(SystemTrust, ReadsARootStoreOfFiveThousandCertificates) {
  const std::vector<std::string> roots = bulkRoots(5000);
  ASSERT_EQ(roots.size(), 5000u);
  UserStoreEntries root(L"ROOT");
  for (const std::string& der : roots) ASSERT_TRUE(root.add(der));
  ASSERT_TRUE(root.add(testCaDer(service().caFile())));
  ASSERT_TRUE(root.commit());
  ASSERT_EQ(setConfiguration(service().otherCaFile().c_str(), nullptr, nullptr, nullptr,
                             CONFIG_SYSTEM_TRUST),
            VQX_OK);
  expectCallsSucceed("5,000 roots in the store");
}

#endif  // _WIN32

// A system store that the test changes as an administrator would: on Linux the file that
// SSL_CERT_FILE names, rewritten in place; under Wine the current user's store of that name.
class ChangingSystemStore {
 public:
#ifdef _WIN32
  ChangingSystemStore(const std::string&, const wchar_t* store) : entries_(store) {}
  bool add(const std::string& pemFile) {
    X509* certificate = readPem(pemFile);
    if (certificate == nullptr) return false;
    const std::string der = derOf(certificate);
    X509_free(certificate);
    return entries_.add(der) && entries_.commit();
  }
#else
  ChangingSystemStore(const std::string& runDir, const wchar_t*)
      : file_(runDir + "/changing-roots.pem"), folder_(runDir + "/changing-roots-folder") {
    std::filesystem::create_directories(folder_);
    std::ofstream(file_, std::ios::binary | std::ios::trunc);
    vqxtest::setEnvironment("SSL_CERT_FILE", file_);
    vqxtest::setEnvironment("SSL_CERT_DIR", folder_);
  }
  bool add(const std::string& pemFile) {
    std::ifstream in(pemFile, std::ios::binary);
    std::ofstream out(file_, std::ios::binary | std::ios::app);
    out << in.rdbuf();
    return static_cast<bool>(out);
  }
#endif

 private:
#ifdef _WIN32
  UserStoreEntries entries_;
#else
  std::string file_, folder_;
#endif
};

// Without setConfiguration, a change of the system's store is not read by every call, only
// once the last read is older than the trust's lifetime (shortened here from its minute);
// the call that finds it so goes on with the previous trust while the new read runs.
TEST_F(SystemTrust, AChangeOfTheSystemStoreTakesEffectOnceTheReadOutlivesItsLifetime) {
  ChangingSystemStore store(service().runDir(), L"ROOT");
  ASSERT_EQ(setConfiguration(service().otherCaFile().c_str(), nullptr, nullptr, nullptr,
                             CONFIG_SYSTEM_TRUST),
            VQX_OK);
  RestErrorInfo error{};
  EXPECT_EQ(statusOf("https", "", error), VQX_E_TRANSFER);
  EXPECT_EQ(error.status, 60) << error.message;
  ASSERT_TRUE(store.add(service().caFile()));
  // Within the lifetime the read stands: no call reads the store again.
  error = RestErrorInfo{};
  EXPECT_EQ(statusOf("https", "", error), VQX_E_TRANSFER);
  EXPECT_EQ(error.status, 60) << error.message;

  vqx::system_trust_detail::setLifetimeForTests(std::chrono::milliseconds(1));
  error = RestErrorInfo{};
  const int during = statusOf("https", "", error);
  EXPECT_TRUE(during == VQX_OK || (during == VQX_E_TRANSFER && error.status == 60))
      << during << " " << error.status << " " << error.message;
  ASSERT_TRUE(vqx::system_trust_detail::waitForReadForTests(kLongestRead));
  error = RestErrorInfo{};
  EXPECT_EQ(statusOf("https", "", error), VQX_OK) << error.status << " " << error.message;
}

// The system's intermediate authorities complete a chain the server sends short: its leaf
// alone, signed by an intermediate that only the system's store holds (Linux: in
// SSL_CERT_FILE; Windows: in the current user's CA store), under the caller's root.
TEST_F(SystemTrust, TheSystemsIntermediatesCompleteAShortChain) {
  const std::string intermediate = service().runDir() + "/intermediate-ca.pem";
  ChangingSystemStore store(service().runDir(), L"CA");
  ASSERT_EQ(
      setConfiguration(service().caFile().c_str(), nullptr, nullptr, nullptr, CONFIG_SYSTEM_TRUST),
      VQX_OK);
  {
    RestErrorInfo error{};
    EXPECT_EQ(statusOf("https_short_chain", "", error), VQX_E_TRANSFER) << "the leaf alone";
    EXPECT_EQ(error.status, 60) << error.message;
  }
  ASSERT_TRUE(store.add(intermediate));
  const struct {
    const char* label;
    int flags;
    int status;
  } cases[] = {
      {"completed by the system's intermediate", CONFIG_SYSTEM_TRUST, VQX_OK},
      {"not without the flag", 0, VQX_E_TRANSFER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service().reset();
    ASSERT_EQ(setConfiguration(service().caFile().c_str(), nullptr, nullptr, nullptr, c.flags),
              VQX_OK);
    RestErrorInfo error{};
    EXPECT_EQ(statusOf("https_short_chain", "", error), c.status)
        << error.status << " " << error.message;
    if (c.status != VQX_OK) {
      EXPECT_EQ(error.status, 60) << error.message;
      EXPECT_TRUE(service().requests().empty());
    } else {
      EXPECT_EQ(service().requests().size(), 1u);
    }
  }
}

}  // namespace
