// The system's own certificates, as the system keeps them: DER blobs of the roots, of the
// intermediate authorities and of the certificates the system refuses, or on POSIX the bytes
// of the roots' file. Reads only; keeps nothing, and knows nothing of TLS.
#ifndef VQX_PLATFORM_SYSTEM_CERTIFICATES_H
#define VQX_PLATFORM_SYSTEM_CERTIFICATES_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vqx::platform {

// Far above any managed desktop's stores (a few hundred roots); a store past it is not read,
// so that one bloated store costs bounded memory and time.
constexpr std::size_t kMaxSystemCertificates = 20000;
// POSIX: the roots' file past this size is not read (20,000 PEM certificates of 2 KiB each
// fit in 40 MiB).
constexpr std::size_t kMaxSystemRootFileBytes = 64u << 20;
// POSIX: a roots' file that is a FIFO is read as its writer feeds it, for at most this long.
constexpr std::chrono::seconds kMaxSystemRootFileWait{60};

struct SystemCertificates {
  std::vector<std::string> anchors;        // Windows: the current user's ROOT store
  std::vector<std::string> intermediates;  // Windows: the current user's CA store
  std::vector<std::string> refused;        // Windows: the current user's Disallowed store
  // POSIX: the system's roots are OpenSSL's default file and folder (SSL_CERT_FILE and
  // SSL_CERT_DIR apply). The file's bytes are read here, so that a slow one can be given up;
  // the folder is looked up by the TLS layer when a chain needs it. The lists above stay
  // empty.
  bool openSslDefaults = false;
  std::string rootFile;  // POSIX: the bytes of the roots' file; empty when there is none
};

// `rootFilePath`: POSIX, the roots' file the TLS layer names (null for none); unused on
// Windows. `stop`, once set, makes the read give up between two certificates or while it
// waits for a FIFO's writer. False when a store could not be opened, holds more than
// kMaxSystemCertificates, a roots' file is larger than kMaxSystemRootFileBytes or is not
// whole within kMaxSystemRootFileWait, or the read was stopped; `out` then holds nothing.
// A roots' file that does not exist is an empty one. Throws std::bad_alloc.
bool readSystemCertificates(SystemCertificates& out, const char* rootFilePath,
                            const std::atomic<bool>& stop);

}  // namespace vqx::platform

#endif
