// The system's roots on POSIX systems are where every OpenSSL program finds them.
#include "platform/system_certificates.h"

namespace vqx::platform {

bool readSystemCertificates(SystemCertificates& out) {
  out = SystemCertificates();
  out.openSslDefaults = true;
  return true;
}

}  // namespace vqx::platform
