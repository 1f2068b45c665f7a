// The system's certificates as one request's TLS uses them beside the caller's CA file: read
// into a store every request shares, read again at the next setConfiguration or once the read
// is older than the trust's lifetime. Only read by the verification of a chain, which never
// writes the store, so that requests running at once can share it.
//
// The read runs on the library's one worker thread for it, never on a caller's: at most one
// read at a time, its result shared by every request, each request waiting for it only until
// its own deadline. The thread exists only while a read runs (or until the next read or deinit
// joins it), and only with CONFIG_SYSTEM_TRUST.
//
// A chain is verified first as libcurl would (the request's own store, from the caller's
// file), then, if that fails, against the system's roots; either way the system's intermediate
// authorities may complete the chain the peer sent, and a chain with a certificate the system
// refuses is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/deadline.h"

struct x509_store_ctx_st;  // OpenSSL's X509_STORE_CTX

namespace vqx {

constexpr std::chrono::seconds kSystemTrustLifetime{60};

struct SystemTrust;

// The error text of a request whose wait for the system's stores ran out (CURLE_OPERATION_-
// TIMEDOUT).
extern const char* const kSystemTrustTimeoutText;

struct SystemTrustWait {
  // Null when the stores are closed (before init, after deinit) or the wait ran out. A system
  // store that cannot be read gives a trust with no certificate.
  std::shared_ptr<const SystemTrust> trust;
  bool timedOut = false;  // the read did not end by `waitUntil`: the request cannot go on
};

// The system trust in force. A request before the first read, or after setConfiguration,
// waits for a read (starting one when none runs) until `waitUntil`; one whose trust has only
// grown older than its lifetime starts a new read and goes on with the trust it has. Throws
// std::bad_alloc, also when the read it waited for ran out of memory or no thread could be
// made.
SystemTrustWait awaitSystemTrust(const Deadline& waitUntil);

// Changes with every read of the system's stores; never 0.
uint64_t systemTrustGeneration(const SystemTrust& trust) noexcept;

// The verification of one chain, for SSL_CTX_set_cert_verify_callback: 1 trusted, 0 refused
// with the reason set on `context`.
int verifyWithSystemTrust(x509_store_ctx_st* context, const SystemTrust& trust) noexcept;

// setConfiguration: the next request waits for a new read of the system's stores.
void markSystemTrustStale() noexcept;
// initZULRestClient and deinitZULRestClient, as the CA stores. Closing stops a running read
// (between two certificates, or while it waits for a slow file) and joins its thread.
void openSystemTrust() noexcept;
void closeSystemTrust() noexcept;

namespace system_trust_detail {
// For the tests: how long a read stays in force (kSystemTrustLifetime unless set).
void setLifetimeForTests(std::chrono::milliseconds lifetime) noexcept;
// For the tests: waits until no read runs, at most `limit`; true when none does.
bool waitForReadForTests(std::chrono::milliseconds limit);
}  // namespace system_trust_detail

}  // namespace vqx
