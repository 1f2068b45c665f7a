// Every export's main path with memory running out: the n-th allocation on the calling thread
// fails, for every n up to the number of allocations the call makes (initZULRestClient and
// deinitZULRestClient run once per process and are left to the fixture). Each run must return a
// documented status (or the documented null block), must not crash or let an exception out,
// and must leave no allocation behind.
//
// How allocations are failed:
// - Normal build: this binary replaces malloc, calloc, realloc, free and the aligned
//   allocators (glibc's replacement mechanism), so every allocation of the library, libcurl,
//   JsonCpp and the C++ runtime can be failed and is accounted for.
// - AddressSanitizer build: the sanitizer owns malloc and cannot share it. There the binary
//   replaces operator new/delete (JsonCpp, the C++ containers) and hands libcurl counting
//   allocators (curl_global_init_mem); the library's own malloc calls for caller blocks are
//   not failed, and LeakSanitizer checks for leaks on top of the count below.
// Requests go to the plain HTTP listener on 127.0.0.1: no TLS library allocations between the
// call and its answer.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VantQixRestClient.h"
#include "export_table.h"
#include "library_env.h"
#include "platform/vqx_crypt.h"
#include "test_helpers.h"

#if defined(__SANITIZE_ADDRESS__)
#define VQX_ALLOC_HOOK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQX_ALLOC_HOOK_SANITIZED 1
#endif
#endif
#ifndef VQX_ALLOC_HOOK_SANITIZED
#define VQX_ALLOC_HOOK_SANITIZED 0
#endif

// ---------------------------------------------------------------------------------------
// The hook: a per-thread countdown and a process-wide count of live blocks.
// ---------------------------------------------------------------------------------------
namespace allochook {

std::atomic<long> liveBlocks{0};
thread_local bool armed = false;
thread_local long seen = 0;    // allocations on this thread since arming
thread_local long failAt = 0;  // 1-based number of the allocation that fails; 0: none
thread_local bool refused = false;

inline bool refuseThisOne() noexcept {
  if (!armed) return false;
  ++seen;
  if (seen != failAt) return false;
  refused = true;
  return true;
}

inline void counted(const void* block) noexcept {
  if (block != nullptr) liveBlocks.fetch_add(1, std::memory_order_relaxed);
}
inline void released(const void* block) noexcept {
  if (block != nullptr) liveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace allochook

#if !VQX_ALLOC_HOOK_SANITIZED

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);

void* malloc(std::size_t size) {
  if (allochook::refuseThisOne()) return nullptr;
  void* block = __libc_malloc(size);
  allochook::counted(block);
  return block;
}

void* calloc(std::size_t count, std::size_t size) {
  if (allochook::refuseThisOne()) return nullptr;
  void* block = __libc_calloc(count, size);
  allochook::counted(block);
  return block;
}

void* realloc(void* block, std::size_t size) {
  if (block == nullptr) return malloc(size);
  if (size == 0) {
    allochook::released(block);
    __libc_free(block);
    return nullptr;
  }
  if (allochook::refuseThisOne()) return nullptr;  // the old block stays valid
  return __libc_realloc(block, size);
}

void free(void* block) {
  allochook::released(block);
  __libc_free(block);
}

void* memalign(std::size_t alignment, std::size_t size) {
  if (allochook::refuseThisOne()) return nullptr;
  void* block = __libc_memalign(alignment, size);
  allochook::counted(block);
  return block;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}
}  // extern "C"

#else  // sanitized: operator new and libcurl's allocators

namespace allochook {

void* newBlock(std::size_t size) {
  if (refuseThisOne()) throw std::bad_alloc();
  void* block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  counted(block);
  return block;
}

void* newBlockNoThrow(std::size_t size) noexcept {
  if (refuseThisOne()) return nullptr;
  void* block = std::malloc(size != 0 ? size : 1);
  counted(block);
  return block;
}

void deleteBlock(void* block) noexcept {
  released(block);
  std::free(block);
}

void* curlMalloc(std::size_t size) {
  if (refuseThisOne()) return nullptr;
  void* block = std::malloc(size);
  counted(block);
  return block;
}
void curlFree(void* block) {
  deleteBlock(block);
}
void* curlRealloc(void* block, std::size_t size) {
  if (block == nullptr) return curlMalloc(size);
  if (refuseThisOne()) return nullptr;
  if (size == 0) {
    released(block);
    return std::realloc(block, 0);
  }
  return std::realloc(block, size);
}
char* curlStrdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(curlMalloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}
void* curlCalloc(std::size_t count, std::size_t size) {
  if (refuseThisOne()) return nullptr;
  void* block = std::calloc(count, size);
  counted(block);
  return block;
}

// libcurl takes its allocators only in its first global initialisation, so this runs before
// main, ahead of the test service's client and the library.
const bool curlHooked = curl_global_init_mem(CURL_GLOBAL_ALL, curlMalloc, curlFree, curlRealloc,
                                             curlStrdup, curlCalloc) == CURLE_OK;

}  // namespace allochook

void* operator new(std::size_t size) {
  return allochook::newBlock(size);
}
void* operator new[](std::size_t size) {
  return allochook::newBlock(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allochook::newBlockNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allochook::newBlockNoThrow(size);
}
void operator delete(void* block) noexcept {
  allochook::deleteBlock(block);
}
void operator delete[](void* block) noexcept {
  allochook::deleteBlock(block);
}
void operator delete(void* block, std::size_t) noexcept {
  allochook::deleteBlock(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  allochook::deleteBlock(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  allochook::deleteBlock(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  allochook::deleteBlock(block);
}

#endif

namespace {

using vqxtest::Answer;

// One run of a call with the n-th allocation failing (0: none fails).
class Injection {
 public:
  explicit Injection(long failAt) : failAt_(failAt) {}

  // Runs `work` armed. `work` must release whatever the call handed out before it returns,
  // keeping what it needs to check in storage of its own that needs no heap.
  int run(const std::function<int()>& work) {
    const long before = allochook::liveBlocks.load();
    allochook::seen = 0;
    allochook::failAt = failAt_;
    allochook::refused = false;
    allochook::armed = true;
    const int status = work();
    allochook::armed = false;
    allocations_ = allochook::seen;
    refused_ = allochook::refused;
    // libcurl resolves even a numeric address on a thread of its own, and a transfer that
    // failed early leaves that thread to release its blocks by itself: give it a moment.
    for (int wait = 0; wait < 200 && allochook::liveBlocks.load() != before; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    leaked_ = allochook::liveBlocks.load() - before;
    return status;
  }

  long allocations() const { return allocations_; }
  bool refused() const { return refused_; }
  long leaked() const { return leaked_; }

 private:
  long failAt_;
  long allocations_ = 0;
  bool refused_ = false;
  long leaked_ = 0;
};

// A bounded copy of a heap text into a field, so that the check needs no heap.
struct KeptText {
  bool null = true;
  char text[256] = {};
  void keep(const char* source) {
    null = source == nullptr;
    if (source != nullptr) std::snprintf(text, sizeof text, "%s", source);
  }
};

const char kCustomer[] = "customer-7";
const char kDomain[] = "domain-9";
const char kAuthorization[] = "Bearer alloc-test";
const char kAccessToken[] =
    "eyJhbGciOiJub25lIn0."
    // {"iss":"https:\/\/id.test\/users\/4711"}
    "eyJpc3MiOiJodHRwczpcL1wvaWQudGVzdFwvdXNlcnNcLzQ3MTEifQ"
    ".c2ln";

std::string tokenDocument() {
  return std::string("{\"version\":\"v1\",\"access_token\":\"") + kAccessToken +
         "\",\"refresh_token_blob\":\"refresh-blob\",\"creation_time\":1700000000}";
}

std::string httpHost() {
  return "http://127.0.0.1:" + std::to_string(vqxtest::TestService::get().port("http"));
}

void fillDocument(DocumentInfo& document) {
  std::memset(&document, 0, sizeof document);
  std::strcpy(document.docHeader, "header");
  std::strcpy(document.filename, "report.pdf");
  std::strcpy(document.location, "C:\\docs");
  std::strcpy(document.uuid, "device-uuid");
  std::strcpy(document.name, "laptop");
  std::strcpy(document.clientVersion, "4.2");
  std::strcpy(document.os, "Windows");
  std::strcpy(document.osVersion, "11");
  std::strcpy(document.type, "desktop");
  std::strcpy(document.make, "maker");
  std::strcpy(document.subject, "quarterly figures");
}

bool allowed(int status, std::initializer_list<int> statuses) {
  for (int candidate : statuses) {
    if (candidate == status) return true;
  }
  return false;
}

// One export's main path: what to script, the armed call, and the check of what it left.
struct ExportCase {
  const char* name;
  std::function<void(vqxtest::TestService&)> script;
  // Runs the export through `injection` and checks what it left; "" when consistent.
  std::function<std::string(Injection&)> runAndCheck;
};

std::string expect(bool condition, const std::string& problem) {
  return condition ? std::string() : problem;
}

std::vector<ExportCase> exportCases() {
  std::vector<ExportCase> cases;

  cases.push_back(
      {"getQIXCloudRestAPIStatus",
       [](vqxtest::TestService& service) {
         service.script("/r3_zul/status", vqxtest::json(200, "{}"));
       },
       [](Injection& injection) {
         const std::string host = httpHost();
         RestErrorInfo info;
         std::memset(&info, 0, sizeof info);
         const int status =
             injection.run([&] { return getQIXCloudRestAPIStatus(host.c_str(), &info); });
         if (!allowed(status, {VQX_OK, VQX_E_TRANSFER, VQX_E_NO_MEMORY})) {
           return "status " + std::to_string(status);
         }
         return expect(status != VQX_OK || info.status == 0, "error record written on success");
       }});

  const std::string settingsBody =
      "{\"publicKey\":\"pk\",\"publicKeyId\":\"kid\",\"apiBaseUrl\":\"https://api/\","
      "\"authUrl\":\"https://auth/\",\"htmlHeader\":\"<h>\",\"customerId\":\"c1\","
      "\"domainId\":\"d1\",\"fileFormat\":\"2\",\"emailTemplate\":\"mail\","
      "\"docviewBaseUrl\":\"https://view/\",\"featureFlags\":[\"a\",\"b\"]}";
  auto scriptSettings = [settingsBody](vqxtest::TestService& service) {
    service.script(std::string(vqxtest::kDefaultApiBasePath) + "clientSettings",
                   vqxtest::json(200, settingsBody));
  };

  cases.push_back({"getClientSettings", scriptSettings, [](Injection& injection) {
                     const std::string host = httpHost();
                     RestErrorInfo info{};
                     ClientSettings settings{};
                     KeptText html;
                     const int status = injection.run([&] {
                       const int result = getClientSettings(host.c_str(), kCustomer, kDomain,
                                                            kAuthorization, &settings, &info);
                       html.keep(settings.htmlHeader);
                       std::free(settings.htmlHeader);
                       std::free(settings.emailTemplate);
                       std::free(settings.featureFlags);
                       return result;
                     });
                     switch (status) {
                       case VQX_OK:
                         return expect(!html.null && std::strcmp(html.text, "<h>") == 0 &&
                                           std::strcmp(settings.publicKey, "pk") == 0 &&
                                           std::strcmp(settings.authUrl, "https://auth/") == 0 &&
                                           settings.fileFormat == 1,
                                       "settings not filled");
                       case VQX_E_NULL_TEXT:
                         return expect(
                             html.null && std::strcmp(settings.authUrl, "https://auth/") == 0,
                             "htmlHeader without its block is not null");
                       case VQX_E_TRANSFER:
                       case VQX_E_NO_MEMORY:
                         return expect(html.null, "a failed call handed out htmlHeader");
                       default:
                         return "status " + std::to_string(status);
                     }
                   }});

  cases.push_back(
      {"getClientSettingsWithVersion", scriptSettings, [](Injection& injection) {
         const std::string host = httpHost();
         RestErrorInfo info{};
         ClientSettings settings{};
         KeptText html, mail, flags;
         const int status = injection.run([&] {
           const int result = getClientSettingsWithVersion(
               host.c_str(), kCustomer, kDomain, kAuthorization, 12, 1, 0, 0, &settings, &info);
           html.keep(settings.htmlHeader);
           mail.keep(settings.emailTemplate);
           flags.keep(settings.featureFlags);
           std::free(settings.htmlHeader);
           std::free(settings.emailTemplate);
           std::free(settings.featureFlags);
           return result;
         });
         switch (status) {
           case VQX_OK:
             // The template and the flags may be left out when their block cannot be had.
             return expect(!html.null && std::strcmp(html.text, "<h>") == 0 &&
                               (mail.null || std::strcmp(mail.text, "mail") == 0) &&
                               (flags.null || std::strcmp(flags.text, "a,b") == 0) &&
                               settings.fileFormat == 2 &&
                               std::strcmp(settings.customerId, "c1") == 0 &&
                               std::strcmp(settings.docviewBaseUrl, "https://view/") == 0,
                           "settings not filled");
           case VQX_E_NULL_TEXT:
             return expect(html.null && mail.null && flags.null && settings.fileFormat == 0 &&
                               settings.publicKey[0] == '\0',
                           "record not cleared after a missing htmlHeader block");
           case VQX_E_TRANSFER:
           case VQX_E_NO_MEMORY:
             return expect(html.null && mail.null && flags.null,
                           "a failed call handed out a block");
           default:
             return "status " + std::to_string(status);
         }
       }});

  cases.push_back(
      {"getClientVersion",
       [](vqxtest::TestService& service) {
         service.script("/auth/v1/clientDetails",
                        vqxtest::json(200,
                                      "{\"base_url\":\"b\",\"api_path\":\"a\","
                                      "\"uri_path\":\"u\",\"zul_client_version\":"
                                      "\"4.2\",\"zul_client_download_url\":\"d\"}"));
       },
       [](Injection& injection) {
         const std::string host = httpHost();
         RestErrorInfo info{};
         ClientVersion version{};
         const int status =
             injection.run([&] { return getClientVersion(host.c_str(), &version, &info); });
         if (!allowed(status, {VQX_OK, VQX_E_TRANSFER, VQX_E_NO_MEMORY})) {
           return "status " + std::to_string(status);
         }
         return expect(status != VQX_OK || (std::strcmp(version.zul_client_version, "4.2") == 0 &&
                                            std::strcmp(version.zul_client_download_url, "d") == 0),
                       "version not filled");
       }});

  auto scriptSignIn = [](vqxtest::TestService& service) {
    service.script(
        vqxtest::kDefaultAuthPath,
        vqxtest::json(200, "{\"zul_auth_blob\":\"" + vqxtest::base64(tokenDocument()) + "\"}"));
  };
  auto tokensRead = [](const AuthContext& context) {
    return std::strcmp(context.accessToken, kAccessToken) == 0 &&
           std::strcmp(context.refreshTokenText, "refresh-blob") == 0 &&
           std::strcmp(context.userId, "4711") == 0 && context.creationTime == 1700000000;
  };

  cases.push_back({"authenticate", scriptSignIn, [tokensRead](Injection& injection) {
                     const std::string host = httpHost();
                     RestErrorInfo info{};
                     static AuthContext context;
                     std::memset(&context, 0, sizeof context);
                     std::strcpy(context.user, "alice");
                     std::strcpy(context.password, "secret");
                     const int status = injection.run([&] {
                       return authenticate(host.c_str(), kCustomer, kDomain, nullptr, &context,
                                           &info);
                     });
                     if (!allowed(status, {VQX_OK, VQX_E_TRANSFER, VQX_E_NO_MEMORY})) {
                       return "status " + std::to_string(status);
                     }
                     return expect(status != VQX_OK || tokensRead(context), "tokens not read");
                   }});

  cases.push_back({"refreshToken", scriptSignIn, [tokensRead](Injection& injection) {
                     const std::string host = httpHost();
                     const std::string blob = vqxtest::base64(tokenDocument());
                     RestErrorInfo info{};
                     static AuthContext context;
                     std::memset(&context, 0, sizeof context);
                     std::strcpy(context.authBlob, blob.c_str());
                     const int status = injection.run([&] {
                       return refreshToken(host.c_str(), kCustomer, kDomain, nullptr, &context,
                                           &info);
                     });
                     if (!allowed(status, {VQX_OK, VQX_E_TRANSFER, VQX_E_NO_MEMORY})) {
                       return "status " + std::to_string(status);
                     }
                     return expect(status != VQX_OK || tokensRead(context), "tokens not read");
                   }});

  cases.push_back({"importAuthContext", [](vqxtest::TestService&) {},
                   [tokensRead](Injection& injection) {
                     const std::string blob = vqxtest::base64(tokenDocument());
                     static AuthContext context;
                     const int status =
                         injection.run([&] { return importAuthContext(blob.c_str(), &context); });
                     // JsonCpp reports a string value it cannot allocate as a logic error
                     // of its own, which reads as a document of the wrong shape.
                     if (!allowed(status, {VQX_OK, VQX_E_NO_MEMORY, VQX_E_BAD_ANSWER})) {
                       return "status " + std::to_string(status);
                     }
                     return expect(status != VQX_OK || tokensRead(context), "tokens not read");
                   }});

  cases.push_back({"registerDocument",
                   [](vqxtest::TestService& service) {
                     Answer noContent;
                     noContent.status = 204;
                     service.script(std::string(vqxtest::kDefaultApiBasePath) + "registerDocument",
                                    noContent);
                   },
                   [](Injection& injection) {
                     const std::string host = httpHost();
                     RestErrorInfo info{};
                     static DocumentInfo document;
                     fillDocument(document);
                     const int status = injection.run([&] {
                       return registerDocument(host.c_str(), kCustomer, kDomain, kAuthorization,
                                               &document, &info);
                     });
                     return expect(allowed(status, {VQX_OK, VQX_E_TRANSFER, VQX_E_NO_MEMORY}),
                                   "status " + std::to_string(status));
                   }});

  cases.push_back(
      {"unlockDocument",
       [](vqxtest::TestService& service) {
         service.script(std::string(vqxtest::kDefaultApiBasePath) + "unlockDocument",
                        vqxtest::json(200,
                                      "{\"fek\":\"key-text\",\"appliedPermission\":{\"copyPaste\":"
                                      "true,\"print\":true,\"edit\":false,\"save\":true,"
                                      "\"saveAs\":false},\"offlinePolicy\":{\"allowOffline\":true,"
                                      "\"expiry\":3600}}"));
       },
       [](Injection& injection) {
         const std::string host = httpHost();
         RestErrorInfo info{};
         static DocumentInfo document;
         fillDocument(document);
         DocumentPermissions permissions{};
         const int status = injection.run([&] {
           return unlockDocument(host.c_str(), kCustomer, kDomain, kAuthorization, &document,
                                 &permissions, &info);
         });
         if (!allowed(status, {VQX_OK, VQX_E_TRANSFER, VQX_E_NO_MEMORY})) {
           return "status " + std::to_string(status);
         }
         return expect(
             status != VQX_OK || (std::strcmp(permissions.fek, "key-text") == 0 &&
                                  permissions.copyPaste == 1 && permissions.edit == 0 &&
                                  permissions.allowOffline == 1 && permissions.expiry == 3600),
             "permissions not filled");
       }});

  cases.push_back(
      {"getUserCapabilities",
       [](vqxtest::TestService& service) {
         service.script(std::string(vqxtest::kDefaultApiBasePath) + "getUserCapabilities",
                        vqxtest::json(200,
                                      "{\"generalCapabilities\":[\"canEncrypt\"],"
                                      "\"documentCapabilities\":[{\"documentUUID\":\"doc-1\","
                                      "\"capabilities\":[\"canDecrypt\"]}]}"));
       },
       [](Injection& injection) {
         const std::string host = httpHost();
         RestErrorInfo info{};
         const char* uuids[] = {"doc-1", "doc-2"};
         int32_t general = -1;
         std::size_t entries = 0;
         int32_t firstBits = -1;
         const int status = injection.run([&] {
           // The vector's storage is the caller's: it lives and goes within the run.
           UserCapabilities result;
           const int rc = getUserCapabilities(host.c_str(), kCustomer, kDomain, kAuthorization, 1,
                                              uuids, 2, &result, &info);
           general = result.generalFlags;
           entries = result.documentCapabilities.size();
           if (entries > 0) firstBits = result.documentCapabilities[0].capabilities;
           return rc;
         });
         if (!allowed(status, {VQX_OK, VQX_E_TRANSFER, VQX_E_NO_MEMORY})) {
           return "status " + std::to_string(status);
         }
         return expect(status != VQX_OK || (general == CAP_CAN_ENCRYPT && entries == 1 &&
                                            firstBits == CAP_CAN_DECRYPT),
                       "capabilities not filled");
       }});

  cases.push_back(
      {"genericRestCall",
       [](vqxtest::TestService& service) {
         service.script("/generic/alloc", vqxtest::json(200, "{\"a\":1}"));
       },
       [](Injection& injection) {
         const std::string url = httpHost() + "/generic/alloc";
         const char* lines[] = {"Authorization: Bearer x", "X-Trace: alloc", nullptr};
         int32_t code = -1;
         KeptText body;
         const int status = injection.run([&] {
           char* response = nullptr;
           const int rc = genericRestCall("GET", url.c_str(), lines, nullptr, &code, &response);
           body.keep(response);
           freeRestCallData(response);
           return rc;
         });
         if (!allowed(status, {VQX_OK, VQX_E_TRANSFER, VQX_E_NO_MEMORY})) {
           return "status " + std::to_string(status);
         }
         // A body block that cannot be had arrives as null with the status.
         return expect(status != VQX_OK ||
                           (code == 200 && (body.null || std::strcmp(body.text, "{\"a\":1}") == 0)),
                       "answer not handed over");
       }});

  cases.push_back({"decodeEscapedURL", [](vqxtest::TestService&) {},
                   [](Injection& injection) {
                     char untouched = 0;
                     char* decoded = &untouched;
                     KeptText kept;
                     const int status = injection.run([&] {
                       const int rc = decodeEscapedURL("a%20b%2Fc%41", &decoded);
                       if (decoded != &untouched) {
                         kept.keep(decoded);
                         freeRestCallData(decoded);
                       }
                       return rc;
                     });
                     switch (status) {
                       case VQX_OK:
                         return expect(!kept.null && std::strcmp(kept.text, "a b/cA") == 0,
                                       "wrong text");
                       case VQX_E_NO_MEMORY:
                         return expect(decoded == nullptr, "no block, but no null either");
                       case VQX_E_TRANSFER:
                       case VQX_E_UNESCAPE:
                         return expect(decoded == &untouched, "result written on failure");
                       default:
                         return "status " + std::to_string(status);
                     }
                   }});

  cases.push_back({"setProxySettings", [](vqxtest::TestService&) {},
                   [](Injection& injection) {
                     ProxySettings settings{};
                     settings.flags = PROXY_ENABLED | PROXY_AUTH_BASIC;
                     settings.port = 3128;
                     std::strcpy(settings.host, "127.0.0.1");
                     std::strcpy(settings.user, "alice");
                     std::strcpy(settings.password, "secret");
                     const int status = injection.run([&] { return setProxySettings(&settings); });
                     setProxySettings(nullptr);
                     return expect(allowed(status, {VQX_OK, VQX_E_NO_MEMORY}),
                                   "status " + std::to_string(status));
                   }});

  cases.push_back({"setConfiguration", [](vqxtest::TestService&) {},
                   [](Injection& injection) {
                     const std::string ca = vqxtest::TestService::get().caFile();
                     const int status = injection.run([&] {
                       return setConfiguration(ca.c_str(), vqxtest::kDefaultApiBasePath,
                                               vqxtest::kDefaultAuthPath,
                                               vqxtest::kDefaultRefreshPath, 0);
                     });
                     return expect(allowed(status, {VQX_OK, VQX_E_NO_MEMORY}),
                                   "status " + std::to_string(status));
                   }});

  cases.push_back({"sessionAndDebugLevel", [](vqxtest::TestService&) {},
                   [](Injection& injection) {
                     char sessionId[64];
                     std::memset(sessionId, 'x', sizeof sessionId);
                     int previous = -1;
                     const int status = injection.run([&] {
                       getCurrentSessionId(sessionId);
                       previous = setDebugLevel(0);
                       destroyKerberosCache_test_code();
                       freeRestCallData(nullptr);
                       return VQX_OK;
                     });
                     return expect(
                         status == VQX_OK && previous == 0 && std::strlen(sessionId) == 32,
                         "session id or debug level not as set");
                   }});

  cases.push_back({"terminateCCApiServer", [](vqxtest::TestService&) {},
                   [](Injection& injection) {
                     const int status = injection.run([] { return terminateCCApiServer(); });
                     return expect(status == VQX_OK, "status " + std::to_string(status));
                   }});

  // Every other export of the table runs its valid call: a documented failure or success,
  // and (checked by the test) no leak.
  const std::set<std::string> runByACase = {"getCurrentSessionId", "setDebugLevel",
                                            "destroyKerberosCache_test_code", "freeRestCallData"};
  std::set<std::string> covered(runByACase);
  for (const ExportCase& c : cases) covered.insert(c.name);
  for (const vqxtest::ExportRow& row : vqxtest::exportTable()) {
    if (covered.count(row.name) != 0) continue;
    cases.push_back({row.name,
                     [&row](vqxtest::TestService& service) {
                       if (row.sends) service.script(row.path, vqxtest::json(200, "{}"));
                     },
                     [&row](Injection& injection) {
                       const std::string host = httpHost();
                       vqxtest::ExportRecords records;
                       const int status = injection.run([&] {
                         const int result = row.call(host.c_str(), records);
                         records.releaseBlocks();
                         return result;
                       });
                       return expect(allowed(status, {VQX_OK, VQX_E_TRANSFER, VQX_E_NO_MEMORY}),
                                     "status " + std::to_string(status));
                     }});
  }
  return cases;
}

class AllocationFailureTest : public vqxtest::LibraryFixture,
                              public ::testing::WithParamInterface<std::size_t> {};

// A bound far above what any of these calls allocates, so that the loop ends even if a call
// never stopped allocating.
constexpr long kMaxAllocationsPerCall = 50000;

TEST_P(AllocationFailureTest, EveryFailedAllocationEndsInADocumentedStatusWithoutLeaks) {
#if VQX_ALLOC_HOOK_SANITIZED
  ASSERT_TRUE(allochook::curlHooked) << "libcurl was initialised before the hooks";
#endif
  const ExportCase c = exportCases()[GetParam()];
  c.script(service());

  // The first run warms up what is made once per process; the second counts.
  Injection warmUp(0);
  ASSERT_EQ(c.runAndCheck(warmUp), "") << c.name << " without failures";
  Injection counting(0);
  ASSERT_EQ(c.runAndCheck(counting), "") << c.name << " without failures";
  EXPECT_EQ(counting.leaked(), 0) << c.name << " without failures";

  long runs = 0;
  for (long n = 1; n <= kMaxAllocationsPerCall; ++n) {
    Injection injection(n);
    std::string problem = c.runAndCheck(injection);
    if (!injection.refused()) break;  // the call made fewer than n allocations
    if (injection.leaked() != 0) {
      // The first exception or error path of a process makes caches that live on (the
      // unwinder's frame tables, for one); a leak of the call itself comes back every time.
      injection = Injection(n);
      problem = c.runAndCheck(injection);
    }
    ++runs;
    EXPECT_EQ(problem, "") << c.name << ", allocation " << n << " of " << injection.allocations()
                           << " failed";
    EXPECT_EQ(injection.leaked(), 0) << c.name << ", allocation " << n << " failed";
    if (!problem.empty() || injection.leaked() != 0) break;  // one report per call is enough
    if (n % 200 == 0) {                                      // keep the service's records small
      service().reset();
      c.script(service());
    }
  }
  EXPECT_LT(runs, kMaxAllocationsPerCall) << c.name << " never stopped allocating";
  std::printf(
      "[ figures  ] %s: %ld allocations on the calling thread, each of them failed in a run of its "
      "own\n",
      c.name, counting.allocations());
  RecordProperty("allocations", static_cast<int>(counting.allocations()));
}

INSTANTIATE_TEST_SUITE_P(Exports, AllocationFailureTest,
                         ::testing::Range<std::size_t>(0, exportCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(exportCases()[info.param].name);
                         });

}  // namespace
