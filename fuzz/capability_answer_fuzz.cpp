// readCapabilityAnswer on any 200 body: only the documented bits are set and every identifier
// ends within its field.
#include <cstdint>
#include <string>

#include "documents/user_capabilities.h"
#include "fuzz_check.h"

// Seeds a result with stale contents, lets the reader work on the raw bytes, then applies the same
// bit and width checks whether the answer was accepted or refused.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  UserCapabilities result;
  result.generalFlags = 0x7F;
  // The old entry carries seven set bits, so it would fail the mask check below if the reader kept
  // it.
  result.documentCapabilities.push_back(DocumentCapability{{'o', 'l', 'd'}, 0x7F});

  const int status = vqx::documents::readCapabilityAnswer(body, result);
  FUZZ_CHECK(vqxfuzz::oneOf(status, {VQX_OK, VQX_E_BAD_ANSWER}));
  FUZZ_CHECK((result.generalFlags & ~CAP_CAN_ENCRYPT) == 0);
  for (const DocumentCapability& entry : result.documentCapabilities) {
    FUZZ_CHECK(vqxfuzz::terminated(entry.documentUUID));
    FUZZ_CHECK(std::strlen(entry.documentUUID) <= 126);
    FUZZ_CHECK((entry.capabilities & ~(CAP_CAN_EDIT_ACCESS | CAP_CAN_DECRYPT)) == 0);
  }
  return 0;
}
