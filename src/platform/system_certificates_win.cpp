// The current user's logical certificate stores, which include the machine's and those group
// policy fills. Opened read-only and never created: a store that does not exist is empty.
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include "platform/system_certificates.h"

namespace vqx::platform {
namespace {

bool readStore(const wchar_t* name, std::vector<std::string>& blobs,
               const std::atomic<bool>& stop) {
  HCERTSTORE store = CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, 0, 0,
      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG,
      name);
  if (store == nullptr) return GetLastError() == static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
  bool whole = true;
  PCCERT_CONTEXT context = nullptr;
  try {
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
      if (blobs.size() >= kMaxSystemCertificates || stop.load(std::memory_order_relaxed)) {
        CertFreeCertificateContext(context);
        whole = false;
        break;
      }
      blobs.emplace_back(reinterpret_cast<const char*>(context->pbCertEncoded),
                         context->cbCertEncoded);
    }
  } catch (...) {
    CertFreeCertificateContext(context);
    CertCloseStore(store, 0);
    throw;
  }
  CertCloseStore(store, 0);
  return whole;
}

}  // namespace

bool readSystemCertificates(SystemCertificates& out, const char*, const std::atomic<bool>& stop) {
  out = SystemCertificates();
  if (readStore(L"ROOT", out.anchors, stop) && readStore(L"CA", out.intermediates, stop) &&
      readStore(L"Disallowed", out.refused, stop)) {
    return true;
  }
  out = SystemCertificates();
  return false;
}

}  // namespace vqx::platform
