// readClientSettings on any 200 body; the first byte picks a heap block to refuse.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "settings_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vqxfuzz::AccountedBlocks blocks(data[0] % 3);
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  ClientSettings settings;
  vqxfuzz::fillWithCallerPointers(settings);

  const int status = vqx::settings::readClientSettings(body, &settings, blocks);
  FUZZ_CHECK(vqxfuzz::oneOf(status, {VQX_OK, VQX_E_TOO_LONG, VQX_E_NULL_TEXT, VQX_E_BAD_ANSWER}));
  vqxfuzz::expectTerminatedTexts(settings);
  blocks.expectOnlyRecordBlocks(settings);
  // Only htmlHeader is this call's; the other pointers and fields of the richer call are cleared.
  FUZZ_CHECK(settings.emailTemplate == nullptr && settings.featureFlags == nullptr);
  FUZZ_CHECK(settings.customerId[0] == '\0' && settings.domainId[0] == '\0');
  FUZZ_CHECK(settings.docviewBaseUrl[0] == '\0');
  switch (status) {
    case VQX_OK:
      FUZZ_CHECK(settings.htmlHeader != nullptr && settings.fileFormat == 1);
      break;
    case VQX_E_TOO_LONG:
    case VQX_E_NULL_TEXT:
      FUZZ_CHECK(settings.htmlHeader == nullptr && settings.fileFormat == 1);
      break;
    case VQX_E_BAD_ANSWER:
      FUZZ_CHECK(vqxfuzz::allZero(settings));
      break;
  }
  blocks.releaseRecord(settings);
  return 0;
}
