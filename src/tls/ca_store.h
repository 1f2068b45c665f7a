// CA bundles read once into certificate stores that requests lease one at a time. Every
// request looks at the named file's identity (file system identity, size, write and change
// time), nothing more; a file is read again only when no bundle kept has that identity. A few
// bundles are kept, in use or not, so that switching back to a file does not read it again;
// one that could not be read is not tried again until its identity changes. Only a regular
// file is read, opened without waiting (a FIFO or a device never holds a request), within a
// cap in bytes and in PEM blocks. No lock is held while a file is read: a request whose
// bundle is kept never waits for another request's read.
//
// A store is leased to one request alone: libcurl sets its verification flags on the store
// of every connection it makes, so a store shared by running requests would be written by
// several threads at once. Leased stores are cheap copies (the certificates themselves are
// shared, reference-counted and only read), kept in a pool that grows to the number of
// requests that ran at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct x509_store_st;  // OpenSSL's X509_STORE

namespace vqx {

// PEM blocks a bundle may hold (certificates, revocation lists and anything else); a file
// with more is refused, as unreadable, before it is parsed.
constexpr std::size_t kMaxCaBundleBlocks = 2000;

namespace ca_store_detail {
struct Bundle;

// For the tests: `observer` runs on the reading thread, with no lock held, after a file was
// read and before its certificates are taken. Null for none.
void setReadObserverForTests(void (*observer)(const char* path)) noexcept;
}  // namespace ca_store_detail

// One request's hold on the bundle. Movable; gives its store back when it goes.
class CaStoreLease {
 public:
  CaStoreLease() noexcept = default;
  ~CaStoreLease();
  CaStoreLease(CaStoreLease&& other) noexcept;
  CaStoreLease& operator=(CaStoreLease&& other) noexcept;
  CaStoreLease(const CaStoreLease&) = delete;
  CaStoreLease& operator=(const CaStoreLease&) = delete;

  // The store for one request's connections, or null: the bundle could not be read (no
  // such file, no certificate in it), or no store was asked for.
  x509_store_st* store() const noexcept { return store_; }
  // Changes whenever another bundle, or another version of the file, comes into force. 0 for
  // an empty lease.
  uint64_t trustGeneration() const noexcept { return generation_; }
  bool empty() const noexcept { return bundle_ == nullptr; }
  // Whether the path named a regular file when the lease was taken. When it did not (nothing
  // there, or a FIFO, a device, a folder), nobody may open it: libcurl's own loading would
  // wait on a FIFO.
  bool namesAFile() const noexcept;

 private:
  friend CaStoreLease leaseCaStore(const char* path, bool withStore);
  void giveBack() noexcept;

  std::shared_ptr<ca_store_detail::Bundle> bundle_;
  x509_store_st* store_ = nullptr;
  uint64_t generation_ = 0;
};

// Leases the bundle at `path` (as the caller named it: a relative path is looked up from
// the working directory, as it would be when opened). `withStore` false tracks only the
// file's version and reads nothing: for requests whose TLS backend loads the file itself.
// Empty while the stores are closed (before init, after deinit). Throws std::bad_alloc.
CaStoreLease leaseCaStore(const char* path, bool withStore);

// initZULRestClient opens, deinitZULRestClient closes: the bundle is let go of (at once, or
// when the last running request gives its lease back) and nothing is kept until the next
// open.
void openCaStores() noexcept;
void closeCaStores() noexcept;

}  // namespace vqx
