// The system's own certificates, as the system keeps them: DER blobs of the roots, of the
// intermediate authorities and of the certificates the system refuses. Reads only; keeps
// nothing, and knows nothing of TLS.
#ifndef VQX_PLATFORM_SYSTEM_CERTIFICATES_H
#define VQX_PLATFORM_SYSTEM_CERTIFICATES_H

#include <cstddef>
#include <string>
#include <vector>

namespace vqx::platform {

// Far above any managed desktop's stores (a few hundred roots); a store past it is not read,
// so that one bloated store costs bounded memory and time.
constexpr std::size_t kMaxSystemCertificates = 20000;

struct SystemCertificates {
  std::vector<std::string> anchors;        // Windows: the current user's ROOT store
  std::vector<std::string> intermediates;  // Windows: the current user's CA store
  std::vector<std::string> refused;        // Windows: the current user's Disallowed store
  // POSIX: the system's roots are OpenSSL's default file and folder (SSL_CERT_FILE and
  // SSL_CERT_DIR apply), which the TLS layer loads itself; the lists above stay empty.
  bool openSslDefaults = false;
};

// False when a store could not be opened or holds more than kMaxSystemCertificates; `out`
// then holds nothing. Throws std::bad_alloc.
bool readSystemCertificates(SystemCertificates& out);

}  // namespace vqx::platform

#endif
