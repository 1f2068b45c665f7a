// A C++ caller of getUserCapabilities, built with the same compiler family and C runtime as the
// library: the library fills the record's vector, this program reads, empties and releases it.
// The test service answers with the capability list that run_windows_package_test.sh scripts.
#include <VantQixRestClient.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool fetch(const char* host, UserCapabilities& result) {
  const char* ids[] = {"doc-a", "doc-b"};
  RestErrorInfo error{};
  const int rc =
      getUserCapabilities(host, "customer", "domain", "Bearer token", 0, ids, 2, &result, &error);
  if (rc != VQX_OK) {
    std::printf("capabilities consumer: status %d, HTTP %d\n", rc, static_cast<int>(error.status));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (initZULRestClient() != VQX_OK) return 3;
  int failures = 0;
  {
    UserCapabilities result{};
    if (!fetch(argv[1], result)) {
      ++failures;
    } else {
      const auto& docs = result.documentCapabilities;
      const bool ok = result.generalFlags == CAP_CAN_ENCRYPT && docs.size() == 2 &&
                      std::strcmp(docs[0].documentUUID, "doc-a") == 0 &&
                      docs[0].capabilities == (CAP_CAN_DECRYPT | CAP_CAN_EDIT_ACCESS) &&
                      std::strcmp(docs[1].documentUUID, "doc-b") == 0 &&
                      docs[1].capabilities == CAP_CAN_DECRYPT;
      std::printf("capabilities consumer: general %d, %u documents%s\n",
                  static_cast<int>(result.generalFlags), static_cast<unsigned>(docs.size()),
                  ok ? "" : " (not the scripted answer)");
      if (!ok) ++failures;
      // Released here, in the caller, element storage the library allocated: once explicitly,
      // and then the refilled vector again when the record goes out of scope.
      result.documentCapabilities.clear();
      result.documentCapabilities.shrink_to_fit();
      if (!fetch(argv[1], result) || result.documentCapabilities.size() != 2) ++failures;
    }
  }
  deinitZULRestClient();
  return failures == 0 ? 0 : 1;
}
