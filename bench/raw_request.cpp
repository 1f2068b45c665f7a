// The raw libcurl request the benchmarks compare the library with: options, header lines and
// body as the library sends them, on a fresh easy handle.
#include "raw_request.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace vqxbench {
namespace {

// The read position of one PUT body. The body is borrowed, and `sent` never passes its size, so
// the subtraction in readUpload cannot wrap.
struct Upload {
  const std::string* body;
  std::size_t sent;
};

std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* upload = static_cast<Upload*>(data);
  // Hands out what fits and remembers the position. With a 65536-byte buffer, a 100000-byte body
  // goes as 65536, then 34464, then 0, and that 0 tells libcurl the upload has ended.
  const std::size_t length = std::min(size * count, upload->body->size() - upload->sent);
  std::memcpy(buffer, upload->body->data() + upload->sent, length);
  upload->sent += length;
  return length;
}

// The shared floor keeps what the library keeps, its key-exchange groups included: a machine
// configuration that lists P-384 first would otherwise make the floor pay P-384's exchange.
CURLcode useSharedStore(CURL*, void* context, void* store) {
  // The set1 call takes a reference of its own, so freeing a connection's context leaves the
  // RawShare's store alive for the next one.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
  SSL_CTX_set1_groups_list(static_cast<SSL_CTX*>(context), "X25519:P-256:P-384:P-521");
  return CURLE_OK;
}

// The share is used by one thread at a time: its locks have nothing to do.
void noLock(CURL*, curl_lock_data, curl_lock_access, void*) {}
void noUnlock(CURL*, curl_lock_data, void*) {}

// Called once per received piece, so it appends. The piece has no terminating NUL and is taken by
// length; returning any other count would make libcurl abort the transfer.
std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* answer) {
  static_cast<std::string*>(answer)->append(data, size * count);
  return size * count;
}

// The library reads every header line; the floor only has to take them.
std::size_t takeHeader(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

}  // namespace

std::shared_ptr<RawShare> RawShare::create(const std::string& caFile) {
  std::shared_ptr<RawShare> made(new RawShare());
  X509_STORE* store = X509_STORE_new();
  // Stored before the check, so that on every early return the destructor frees what was already
  // made.
  made->store_ = store;
  if (store == nullptr || X509_STORE_load_file(store, caFile.c_str()) != 1) return nullptr;
  CURLSH* share = curl_share_init();
  made->share_ = share;
  if (share == nullptr || curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &noLock) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &noUnlock) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
    return nullptr;
  }
  return made;
}

RawShare::~RawShare() {
  // Both members may be null here, when create stopped halfway.
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
  if (store_ != nullptr) X509_STORE_free(static_cast<X509_STORE*>(store_));
}

namespace {

// Sets every option of `request` on `handle` and makes the transfer.
long performRaw(CURL* handle, const RawRequest& request, std::string& answer) {
  // keepBody only appends, so an earlier answer has to go first. After a failed transfer the
  // string may hold part of a body.
  answer.clear();
  curl_slist* headers = nullptr;
  for (const std::string& line : request.headerLines) {
    // The list copies each line and keeps the order of headerLines.
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &keepBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &takeHeader);
  // As the library: its proxy or none, never one from the environment.
  if (!request.proxyHost.empty()) {
    curl_easy_setopt(handle, CURLOPT_PROXY, request.proxyHost.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXYPORT, request.proxyPort);
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
    if (request.proxyAuth != 0) {
      curl_easy_setopt(handle, CURLOPT_PROXYAUTH, request.proxyAuth);
      curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, request.proxyCredentials.c_str());
    }
  } else {
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "QIX-CLIENT-AGENT/1.0");
  // Seconds for the whole transfer, connecting included.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // This is the lowest version accepted, so TLS 1.3 can still be negotiated. The cast matters
  // because curl_easy_setopt is variadic and reads a long.
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(handle, CURLOPT_SSLCERTTYPE, "PEM");
  if (request.shared != nullptr) {
    curl_easy_setopt(handle, CURLOPT_SHARE, request.shared->share());
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &useSharedStore);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, request.shared->store());
    // With no CA file or path set, libcurl does not read a bundle for each connection;
    // useSharedStore supplies the store already loaded.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  } else {
    curl_easy_setopt(handle, CURLOPT_CAINFO, request.caFile.c_str());
  }
  // libcurl keeps only a pointer to this, so it must live until curl_easy_perform returns.
  Upload upload{&request.body, 0};
  if (request.put) {
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &readUpload);
    curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else if (request.post) {
    // libcurl does not copy these bytes; the request must outlive the transfer. The explicit size
    // lets the body contain NUL bytes.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  const CURLcode result = curl_easy_perform(handle);
  // A share cannot be cleaned up while a handle is attached, and a reused handle may outlive the
  // RawShare.
  if (request.shared != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, nullptr);
  // A refused connection (code 7) gives -7. An HTTP error such as 404 is still CURLE_OK here and
  // comes back as 404.
  long status = -static_cast<long>(result);
  if (result == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // The handle refers to the list without owning it, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  return status;
}

}  // namespace

long runRawRequest(const RawRequest& request, std::string& answer) {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return -CURLE_FAILED_INIT;
  const long status = performRaw(handle, request, answer);
  // Closes the handle's connection too, so the next call has to connect again.
  curl_easy_cleanup(handle);
  return status;
}

// A failed init is not reported here but by each run.
RawReusedHandle::RawReusedHandle() : handle_(curl_easy_init()) {}

RawReusedHandle::~RawReusedHandle() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

long RawReusedHandle::run(const RawRequest& request, std::string& answer) {
  if (handle_ == nullptr) return -CURLE_FAILED_INIT;
  return performRaw(static_cast<CURL*>(handle_), request, answer);
}

}  // namespace vqxbench
