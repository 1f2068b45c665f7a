// readUnlockAnswer on any 200 body: the key text stays within its field and every flag the
// reader writes is 0 or 1.
#include <cstdint>
#include <cstring>
#include <string>

#include "documents/unlock_document.h"
#include "fuzz_check.h"

namespace {
constexpr unsigned char kUntouched = 0x7F;

bool flagWritten(VqxFlag flag) {
  return flag == 0 || flag == 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  DocumentPermissions permissions;
  std::memset(&permissions, kUntouched, sizeof permissions);
  permissions.fek[sizeof permissions.fek - 1] = '\0';

  const int status = vqx::documents::readUnlockAnswer(body, permissions);
  FUZZ_CHECK(vqxfuzz::oneOf(status, {VQX_OK, VQX_E_TOO_LONG, VQX_E_BAD_ANSWER}));
  FUZZ_CHECK(vqxfuzz::terminated(permissions.fek));
  const VqxFlag flags[] = {permissions.copyPaste, permissions.print,  permissions.edit,
                           permissions.save,      permissions.saveAs, permissions.allowOffline};
  if (status == VQX_OK) {
    for (VqxFlag flag : flags) FUZZ_CHECK(flagWritten(flag));
  } else {
    // Field by field in record order: once one is left alone, so is every later one.
    bool stopped = status == VQX_E_TOO_LONG;
    for (VqxFlag flag : flags) {
      if (stopped) {
        FUZZ_CHECK(flag == kUntouched);
      } else if (flag == kUntouched) {
        stopped = true;
      } else {
        FUZZ_CHECK(flagWritten(flag));
      }
    }
  }
  return 0;
}
