// The CA bundles' store below the requests, without a network: what is read, when it is read
// again, what is refused, and that no request waits for another request's read.
#include "tls/ca_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "test_helpers.h"

namespace {

// A self-signed certificate of its own, as PEM.
std::string certificatePem(const std::string& commonName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  BIO* out = BIO_new(BIO_s_mem());
  std::string pem;
  if (key != nullptr && certificate != nullptr && out != nullptr) {
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400L);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(certificate, name);
    if (X509_sign(certificate, key, EVP_sha256()) > 0 &&
        PEM_write_bio_X509(out, certificate) == 1) {
      char* data = nullptr;
      const long size = BIO_get_mem_data(out, &data);
      pem.assign(data, static_cast<std::size_t>(size));
    }
  }
  BIO_free(out);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return pem;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ASSERT_TRUE(out.good()) << path;
}

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Counts the reads of each file the store makes, and can hold the read of one path until the
// test lets it go. Bounded: a held read goes on by itself after kHoldLimit.
class ReadWatch {
 public:
  static constexpr std::chrono::seconds kHoldLimit{20};

  static ReadWatch& get() {
    static ReadWatch watch;
    return watch;
  }
  void start() {
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.clear();
    held_.clear();
    holding_ = false;
    released_ = false;
    vqx::ca_store_detail::setReadObserverForTests(&ReadWatch::observe);
  }
  void stop() {
    release();
    vqx::ca_store_detail::setReadObserverForTests(nullptr);
  }
  int reads(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const std::string& read : reads_) count += read == path ? 1 : 0;
    return count;
  }
  void hold(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = path;
    released_ = false;
  }
  // Whether the read of the held path began within `limit`.
  bool waitUntilHolding(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return holding_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  static void observe(const char* path) { get().onRead(path); }
  void onRead(const char* path) {
    std::unique_lock<std::mutex> lock(mutex_);
    reads_.push_back(path);
    if (held_.empty() || held_ != path) return;
    holding_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kHoldLimit, [&] { return released_; });
    holding_ = false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reads_;
  std::string held_;
  bool holding_ = false;
  bool released_ = false;
};

// A lease taken on a thread of its own (std::async needs call_once, which the Windows build's
// tests avoid).
class LeaseInThread {
 public:
  explicit LeaseInThread(std::string path)
      : path_(std::move(path)), thread_([this] {
          const bool usable = vqx::leaseCaStore(path_.c_str(), true).store() != nullptr;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            usable_ = usable;
            done_ = true;
          }
          ended_.notify_all();
        }) {}
  ~LeaseInThread() {
    if (thread_.joinable()) thread_.join();
  }
  LeaseInThread(const LeaseInThread&) = delete;
  LeaseInThread& operator=(const LeaseInThread&) = delete;

  // Whether the lease was taken within `limit`.
  bool doneWithin(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, limit, [&] { return done_; });
  }
  // Waits for the lease: whether it came with a store.
  bool usable() {
    thread_.join();
    return usable_;
  }

 private:
  std::string path_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool usable_ = false;
  std::thread thread_;  // last: it runs as soon as it is made
};

class CaStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pem_ = certificatePem("vqx test CA");
    otherPem_ = certificatePem("vqx other CA");
  }
  void SetUp() override {
    ASSERT_FALSE(pem_.empty());
    folder_ = vqxtest::makeTemporaryFolder("vqx-ca-store");
    ASSERT_FALSE(folder_.empty());
    vqx::openCaStores();
    ReadWatch::get().start();
  }
  void TearDown() override {
    ReadWatch::get().stop();
    vqx::closeCaStores();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = folder_ + "/" + name;
    writeText(path, text);
    return path;
  }

  static std::string pem_, otherPem_;
  std::string folder_;
};

std::string CaStoreTest::pem_;
std::string CaStoreTest::otherPem_;

TEST_F(CaStoreTest, BundlesAreCappedInBlocks) {
  const std::size_t limit = vqx::kMaxCaBundleBlocks;
  // A certificate repeated is one certificate to OpenSSL but a block each to the count; other
  // blocks than certificates count too.
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const struct {
    const char* name;
    std::string text;
    bool usable;
  } cases[] = {
      {"one certificate", pem_, true},
      {"at the cap", repeated(pem_, limit), true},
      {"one past the cap", repeated(pem_, limit + 1), false},
      {"a key past the cap", repeated(pem_, limit) + key, false},
      {"100,000 blocks", pem_ + repeated(key, 100000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file("bundle.pem", c.text);
    const vqx::CaStoreLease lease = vqx::leaseCaStore(path.c_str(), true);
    EXPECT_FALSE(lease.empty());
    EXPECT_EQ(lease.store() != nullptr, c.usable);
  }
}

TEST_F(CaStoreTest, AFileThatFailedIsReadAgainOnlyOnceItChanges) {
  const std::string limitBreaker = repeated(pem_, vqx::kMaxCaBundleBlocks + 1);
  for (const std::string& broken : {std::string("not a certificate\n"), limitBreaker}) {
    const std::string path = file("broken.pem", broken);
    const int before = ReadWatch::get().reads(path);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(vqx::leaseCaStore(path.c_str(), true).store(), nullptr);
    }
    EXPECT_EQ(ReadWatch::get().reads(path) - before, 1) << broken.size() << " bytes";
    // File times come from a coarse clock: a rewrite in the same tick could look unchanged.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writeText(path, pem_);
    EXPECT_NE(vqx::leaseCaStore(path.c_str(), true).store(), nullptr);
    EXPECT_EQ(ReadWatch::get().reads(path) - before, 2);
  }
}

// While one request reads a file, another whose bundle is kept goes on: for another file, and
// for an older version of the file being read.
TEST_F(CaStoreTest, ARequestWithItsBundleKeptNeverWaitsForAnotherRead) {
  const std::string kept = file("kept.pem", pem_);
  const std::string slow = file("slow.pem", otherPem_);
  ASSERT_NE(vqx::leaseCaStore(kept.c_str(), true).store(), nullptr);
  ASSERT_NE(vqx::leaseCaStore(slow.c_str(), true).store(), nullptr);
  const std::string slowOldName = folder_ + "/slow-old.pem";
  std::filesystem::copy_file(slow, slowOldName);
  ASSERT_NE(vqx::leaseCaStore(slowOldName.c_str(), true).store(), nullptr);

  // A new version of slow.pem, held in its read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  writeText(slow, pem_ + otherPem_);
  ReadWatch::get().hold(slow);
  LeaseInThread reader(slow);
  ASSERT_TRUE(ReadWatch::get().waitUntilHolding(std::chrono::seconds(10)));
  for (const std::string& path : {kept, slowOldName}) {
    LeaseInThread other(path);
    const bool wentOn = other.doneWithin(std::chrono::seconds(5));
    EXPECT_TRUE(wentOn) << path << " waited for the read of another file";
    if (!wentOn) ReadWatch::get().release();  // so that the waiting request ends
    EXPECT_TRUE(other.usable()) << path;
    if (!wentOn) break;
  }
  ReadWatch::get().release();
  EXPECT_TRUE(reader.usable());
}

// Requests that find the same new version read it once between them.
TEST_F(CaStoreTest, RequestsForOneNewVersionReadItOnce) {
  const std::string path = file("shared.pem", pem_);
  ReadWatch::get().hold(path);
  LeaseInThread first(path);
  ASSERT_TRUE(ReadWatch::get().waitUntilHolding(std::chrono::seconds(10)));
  LeaseInThread second(path);
  // The second request either waits for the first read or has not begun yet: both go on once
  // the read is let go, and the file was read once.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ReadWatch::get().release();
  EXPECT_TRUE(first.usable());
  EXPECT_TRUE(second.usable());
  EXPECT_EQ(ReadWatch::get().reads(path), 1);
}

}  // namespace
