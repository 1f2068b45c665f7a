// CA and server certificate made with OpenSSL's EVP and X509 interfaces.
#include "certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace vqxemu {
namespace {

// Builds a CA and a server certificate in memory and exports the PEM texts and key ID that go with
// them. makeTlsMaterial drives the steps in a fixed order, because the server certificate needs
// the finished CA certificate and the CA key for its issuer name, key identifier and signature.
// The helpers report failure by a null pointer, false or an empty string. makeTlsMaterial turns
// the first such result into a message with the step's name and an entry from OpenSSL's error
// queue.
std::string lastOpenSslError(const char* step) {
  char text[256] = {0};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return std::string(step) + ": " + text;
}

KeyPtr makeKey() {
  return KeyPtr(EVP_EC_gen("P-256"));
}

// The context gives OpenSSL both certificates, because values such as "hash" and "keyid:always"
// are computed from them and not taken literally. The subject's public key must therefore be set
// before this is called.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return added;
}

// A certificate for `key` named `commonName`, issued by `issuer` (itself when null).
X509Ptr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                        int validDays, bool isCa) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);

  // A random positive 64-bit serial: two runs must never present the same issuer and serial.
  BIGNUM* serial = BN_new();
  if (serial == nullptr || BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(serial);
    return nullptr;
  }
  BN_free(serial);

  // A client whose clock is up to an hour behind still finds the certificate valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validDays) * 86400);
  if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vqx emulator"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // For the CA the certificate is its own issuer, so its subject name must be filled in before it
  // is copied as the issuer name.
  X509* issuerCert = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert)) != 1) return nullptr;

  // The subject key identifier goes first: for the self-issued CA, the authority key identifier is
  // taken from that very extension.
  bool ok = addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash") &&
            addExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
  if (isCa) {
    ok = ok && addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Clients match the host they connect to against the alternative names, so an address missing
    // from this list fails their host check even though the CN is localhost.
    ok = ok && addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), issuerCert, NID_subject_alt_name,
                      "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  if (!ok) return nullptr;
  // Signing comes last because the signature covers all fields and extensions; a later change
  // would make it invalid.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0) {
    return nullptr;
  }
  return cert;
}

// Runs write on a memory BIO and returns what it wrote. An empty string means failure, which the
// caller has to check.
template <typename Write>
std::string toPem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  std::string text;
  if (write(bio) == 1) {
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
    const long length = BIO_get_mem_data(bio, &data);
    if (length > 0) text.assign(data, static_cast<size_t>(length));
  }
  BIO_free(bio);
  return text;
}

std::string publicKeyId(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With a null der, OpenSSL allocates the output buffer itself, which is why it is released with
  // OPENSSL_free.
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(length), digest);
  OPENSSL_free(der);
  std::string hex;
  char pair[3];
  // Only 16 of the 32 digest bytes are used, giving an ID of 32 hex characters.
  for (int i = 0; i < 16; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace

// On failure, out keeps whatever the earlier steps made, so it is usable only after true is
// returned.
bool makeTlsMaterial(int validDays, TlsMaterial& out, std::string* error) {
  auto fail = [&](const char* step) {
    if (error != nullptr) *error = lastOpenSslError(step);
    return false;
  };
  out.caKey = makeKey();
  if (!out.caKey) return fail("CA key");
  out.caCert =
      makeCertificate(out.caKey.get(), "vqx emulator CA", nullptr, nullptr, validDays, true);
  if (!out.caCert) return fail("CA certificate");
  out.serverKey = makeKey();
  if (!out.serverKey) return fail("server key");
  out.serverCert = makeCertificate(out.serverKey.get(), "localhost", out.caCert.get(),
                                   out.caKey.get(), validDays, false);
  if (!out.serverCert) return fail("server certificate");

  out.caPem = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, out.caCert.get()); });
  out.serverPublicPem =
      toPem([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, out.serverKey.get()); });
  out.serverPublicId = publicKeyId(out.serverKey.get());
  if (out.caPem.empty() || out.serverPublicPem.empty() || out.serverPublicId.empty()) {
    return fail("PEM output");
  }
  return true;
}

}  // namespace vqxemu
