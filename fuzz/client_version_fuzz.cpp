// readClientVersion on any 200 body. The record is the caller's and is never cleared: a
// refused answer must leave it exactly as it was.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "settings/settings_readers.h"

// Fills a caller's record with a known pattern, keeps a byte copy, and runs the reader on the
// input as a body. The status then decides how much is checked: termination after every outcome,
// byte equality after a bad answer, text lengths after success.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  ClientVersion version;
  std::memset(&version, 'c', sizeof version);
  for (char* field : {version.base_url, version.api_path, version.uri_path,
                      version.zul_client_download_url, version.zul_client_version}) {
    // The loop variable is a pointer, so the width has to come from a member array.
    field[sizeof version.base_url - 1] = '\0';
  }
  ClientVersion before;
  std::memcpy(&before, &version, sizeof version);

  const int status = vqx::settings::readClientVersion(body, &version);
  FUZZ_CHECK(vqxfuzz::oneOf(status, {VQX_OK, VQX_E_TOO_LONG, VQX_E_BAD_ANSWER}));
  FUZZ_CHECK(vqxfuzz::terminated(version.base_url) && vqxfuzz::terminated(version.api_path) &&
             vqxfuzz::terminated(version.uri_path) &&
             vqxfuzz::terminated(version.zul_client_download_url) &&
             vqxfuzz::terminated(version.zul_client_version));
  if (status == VQX_E_BAD_ANSWER) FUZZ_CHECK(std::memcmp(&before, &version, sizeof version) == 0);
  if (status == VQX_OK) {
    for (const char* field : {version.base_url, version.api_path, version.uri_path,
                              version.zul_client_download_url, version.zul_client_version}) {
      // Checked on success only, since a refused record can still hold the seeded text, which
      // fills all but the last byte.
      FUZZ_CHECK(std::strlen(field) <= 1022);
    }
  }
  return 0;
}
