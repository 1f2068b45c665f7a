// The emulator's throwaway TLS material: a CA made at start and a server certificate it signs
// for localhost and the loopback addresses. Nothing here is ever read from or kept on disk
// except the CA certificate the clients need.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace vqxemu {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

struct TlsMaterial {
  KeyPtr caKey;
  X509Ptr caCert;
  KeyPtr serverKey;
  X509Ptr serverCert;
  std::string caPem;            // the CA certificate in PEM form
  std::string serverPublicPem;  // the server key's public half (SubjectPublicKeyInfo, PEM)
  std::string serverPublicId;   // first 16 bytes of the SHA-256 of that key's DER, in hex
};

// Makes a P-256 CA ("vqx emulator CA") and a server certificate signed by it for
// DNS:localhost, IP:127.0.0.1 and IP:::1, valid from an hour ago for validDays days.
// Returns false with a reason in *error when OpenSSL refuses a step.
bool makeTlsMaterial(int validDays, TlsMaterial& out, std::string* error);

}  // namespace vqxemu
