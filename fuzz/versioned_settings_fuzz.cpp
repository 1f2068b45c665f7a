// readVersionedClientSettings on any 200 body; the first byte picks a heap block to refuse.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "settings_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vqxfuzz::AccountedBlocks blocks(data[0] % 5);
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  ClientSettings settings;
  vqxfuzz::fillWithCallerPointers(settings);

  const int status = vqx::settings::readVersionedClientSettings(body, &settings, blocks);
  FUZZ_CHECK(vqxfuzz::oneOf(status, {VQX_OK, VQX_E_TOO_LONG, VQX_E_NULL_TEXT, VQX_E_BAD_ANSWER}));
  vqxfuzz::expectTerminatedTexts(settings);
  blocks.expectOnlyRecordBlocks(settings);
  if (status == VQX_OK) {
    FUZZ_CHECK(settings.htmlHeader != nullptr);
    FUZZ_CHECK(settings.fileFormat == 1 || settings.fileFormat == 2);
  } else if (status == VQX_E_TOO_LONG) {
    // Either one of the leading texts (nothing allocated yet) or the viewer URL (all cleared).
    FUZZ_CHECK(settings.htmlHeader == nullptr && settings.emailTemplate == nullptr &&
               settings.featureFlags == nullptr);
  } else {
    FUZZ_CHECK(vqxfuzz::allZero(settings));
  }
  blocks.releaseRecord(settings);
  return 0;
}
