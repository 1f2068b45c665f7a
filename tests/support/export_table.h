// The one table of the exports for the suites every export must pass (bad input, faults,
// allocation failure, load): its name, whether it sends a request and to which path, the
// records it fills, and a call with valid arguments. A new export is a row here: the suites
// run it from the table, and the load suite, which keeps a kind per sending export, fails
// until the new one has its kind.
#pragma once

#include <string>
#include <vector>

#include "VantQixRestClient.h"

namespace vqxtest {

// The caller's records an export may write.
enum Fills : unsigned {
  kFillsNothing = 0,
  kFillsError = 1u << 0,         // RestErrorInfo
  kFillsAuth = 1u << 1,          // AuthContext
  kFillsSettings = 1u << 2,      // ClientSettings
  kFillsVersion = 1u << 3,       // ClientVersion
  kFillsPermissions = 1u << 4,   // DocumentPermissions
  kFillsCapabilities = 1u << 5,  // UserCapabilities
  kFillsAnswer = 1u << 6,        // a block of the library's (httpStatus and answer)
};

// Every record an export of the table reads or writes. The outputs start zero; the inputs a
// row needs (a user and password, a blob, a document) are set by the row itself.
struct ExportRecords {
  RestErrorInfo error{};
  AuthContext auth{};
  ClientSettings settings{};
  ClientVersion version{};
  DocumentInfo document{};
  DocumentPermissions permissions{};
  UserCapabilities capabilities{};
  int32_t httpStatus = 0;
  char* answer = nullptr;  // genericRestCall's body or decodeEscapedURL's text

  // Every byte of the plain records zero, their padding too, so that they compare whole.
  ExportRecords();

  // Frees the blocks the library handed out (settings texts, answer); null ones are fine.
  void releaseBlocks();
};

struct ExportRow {
  const char* name;  // as the header declares it
  bool sends;        // sends a request to `host`
  std::string path;  // the path it requests under the host (sending rows only)
  unsigned fills;    // Fills bits
  // Calls the export with valid arguments; `host` is the service's origin (a whole URL for
  // genericRestCall, which appends `path`), ignored by rows that send nothing. A null or
  // empty host reaches the export as it is.
  int (*call)(const char* host, ExportRecords& records);
};

// Every export of VantQixRestClient.h, in the header's order.
const std::vector<ExportRow>& exportTable();

}  // namespace vqxtest
