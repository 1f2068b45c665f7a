// The floor the library is measured against: the same request made with libcurl alone, on a
// fresh easy handle, with the options, header lines and body the library sends.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vqxbench {

// What a fresh-handle client can keep between its requests at best: one CA store read once
// and handed to every OpenSSL context (with the library's key-exchange groups), and one share
// handle with the TLS sessions and the resolved names. Single-threaded use only: libcurl sets its
// verification flags on the store of every connection.
class RawShare {
 public:
  // Null when the CA file cannot be read or libcurl gives no share.
  static std::shared_ptr<RawShare> create(const std::string& caFile);
  ~RawShare();
  RawShare(const RawShare&) = delete;
  RawShare& operator=(const RawShare&) = delete;

  void* share() const { return share_; }
  void* store() const { return store_; }

 private:
  RawShare() = default;
  void* share_ = nullptr;  // CURLSH
  void* store_ = nullptr;  // X509_STORE
};

struct RawRequest {
  std::string url;
  bool post = false;
  bool put = false;                      // an upload of `body`, as the library makes a PUT
  std::string body;                      // POST and PUT
  std::vector<std::string> headerLines;  // "Name: value", in the order the library sends them
  std::string caFile;                    // TLS verification against this bundle
  std::string proxyHost;                 // no proxy when empty
  long proxyPort = 0;
  unsigned long proxyAuth = 0;  // CURLAUTH_* bits; with proxyCredentials "user:password"
  std::string proxyCredentials;
  std::shared_ptr<RawShare> shared;  // replaces caFile's reading when set
};

// One transfer. The HTTP status, or the negated libcurl code when no answer came.
long runRawRequest(const RawRequest& request, std::string& answer);

// The floor below the library's rule of a fresh handle per call: one easy handle kept for every
// request of a case, whose connection (and with it the TLS handshake) stays open between them.
class RawReusedHandle {
 public:
  RawReusedHandle();
  ~RawReusedHandle();
  RawReusedHandle(const RawReusedHandle&) = delete;
  RawReusedHandle& operator=(const RawReusedHandle&) = delete;

  // As runRawRequest, on the kept handle.
  long run(const RawRequest& request, std::string& answer);

 private:
  void* handle_;  // CURL
};

}  // namespace vqxbench
