// The system's certificates as one request's TLS uses them beside the caller's CA file: read
// once into a store every request shares, read again at the next setConfiguration or once the
// read is older than kSystemTrustLifetime. Only read by the verification of a chain, which
// never writes the store, so that requests running at once can share it.
//
// A chain is verified first as libcurl would (the request's own store, from the caller's
// file), then, if that fails, against the system's roots; either way the system's intermediate
// authorities may complete the chain the peer sent, and a chain with a certificate the system
// refuses is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

struct x509_store_ctx_st;  // OpenSSL's X509_STORE_CTX

namespace vqx {

constexpr std::chrono::seconds kSystemTrustLifetime{60};

struct SystemTrust;

// The system trust in force, read now if it is not yet or no longer. Null when the stores are
// closed (before init, after deinit). A system store that cannot be read gives a trust with
// no certificate. Throws std::bad_alloc.
std::shared_ptr<const SystemTrust> currentSystemTrust();

// Changes with every read of the system's stores; never 0.
uint64_t systemTrustGeneration(const SystemTrust& trust) noexcept;

// The verification of one chain, for SSL_CTX_set_cert_verify_callback: 1 trusted, 0 refused
// with the reason set on `context`.
int verifyWithSystemTrust(x509_store_ctx_st* context, const SystemTrust& trust) noexcept;

// setConfiguration: the next request reads the system's stores again.
void markSystemTrustStale() noexcept;
// initZULRestClient and deinitZULRestClient, as the CA stores.
void openSystemTrust() noexcept;
void closeSystemTrust() noexcept;

}  // namespace vqx
