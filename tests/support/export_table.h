// The one table of the exports for the suites every export must pass (bad input, faults,
// allocation failure, load). A row says what those suites need of an export: its name, whether
// it sends a request and to which path, the records it fills, its arguments and a call with
// valid ones, the bad arguments it refuses and what each refusal returns, the answer the
// service gives it and what of the records names the call, and the statuses it may return when
// memory runs out. A new export is a row here plus a suite of its own; bad_input_test checks the
// table against the header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "test_service.h"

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

// A heap text kept in a field of its own, so that a check after the call needs no heap.
struct KeptText {
  bool null = true;
  char text[256] = {};
  void keep(const char* source);
};

// Every record an export of the table reads or writes. The outputs start zero; the inputs a
// row needs (a user and password, a blob, a document, a proxy record) are set by its `inputs`.
struct ExportRecords {
  RestErrorInfo error{};
  AuthContext auth{};
  ClientSettings settings{};
  ClientVersion version{};
  DocumentInfo document{};
  DocumentPermissions permissions{};
  UserCapabilities capabilities{};
  ProxySettings proxy{};
  int32_t httpStatus = 0;
  char* answer = nullptr;  // genericRestCall's body or decodeEscapedURL's text
  char sessionId[64] = {};
  int debugLevel = -1;  // what setDebugLevel returned
  std::string text;     // a text argument the inputs made (a blob, a URL, an escaped text)

  // What releaseBlocks found: the settings' texts, the answer, the capability list.
  KeptText htmlHeader, emailTemplate, featureFlags, answerText;
  std::size_t capabilityEntries = 0;
  int32_t firstCapabilities = -1;
  char firstCapabilityUuid[128] = {};

  // Every byte of the plain records zero, their padding too, so that they compare whole.
  ExportRecords();

  // Frees what the library handed out (settings texts, answer, the capability list's storage),
  // keeping its content in the fields above. Null blocks are fine; an answer still at
  // `untouchedAnswer()` is left alone.
  void releaseBlocks();

  // A value for `answer` that no export writes, to show that one wrote none.
  static char* untouchedAnswer();
};

// How one argument is made bad.
enum class Bad { kNull, kEmpty, kLineBreak };

// A text that would add a header line to a request.
extern const char kLineBreakText[];

// What one call of a row gets: the origin it sends to, a name the request and the answer
// carry (so that a call that got another's answer shows; null: the row's fixed texts), and at
// most one argument made bad.
class Call {
 public:
  explicit Call(const char* host, const char* name = nullptr) : host_(host), name_(name) {}
  Call spoiling(int argument, Bad bad) const {
    Call spoiled = *this;
    spoiled.argument_ = argument;
    spoiled.bad_ = bad;
    return spoiled;
  }

  // The host as given: a null or empty one reaches the export as it is.
  const char* host() const { return host_; }
  const char* name() const { return name_; }
  // Argument number `argument` of the row: `valid`, unless it is the one made bad.
  const char* text(int argument, const char* valid) const;
  template <typename T>
  T* pointer(int argument, T* valid) const {
    return argument == argument_ ? nullptr : valid;
  }

 private:
  const char* host_;
  const char* name_;
  int argument_ = -1;
  Bad bad_ = Bad::kNull;
};

// A bad argument a row refuses before it sends or writes anything, and what it returns.
struct Refusal {
  int argument;  // index into the row's `arguments`; kRecordField: a field of an input record
  Bad bad;       // for an argument
  int status;
  const char* field = nullptr;              // for a record field: what is wrong with it
  void (*spoil)(ExportRecords&) = nullptr;  // for a record field: makes it so after `inputs`
};
constexpr int kRecordField = -1;

struct ExportRow {
  const char* name;                    // as the header declares it
  bool sends;                          // sends a request to the call's host
  std::string path;                    // the path it requests under the host (sending rows only)
  unsigned fills;                      // Fills bits
  std::vector<const char*> arguments;  // the header's names, in order, for the refusals' labels

  // Sets the input records and texts a call needs, before the call (and outside the
  // allocation-failure suite's armed run: the test side's allocations are not the export's).
  // Null: the row needs none.
  void (*inputs)(const Call& call, ExportRecords& records);
  // Calls the export; allocates nothing on the test's side. `call.host()` is the service's
  // origin (genericRestCall's URL is it plus `path`), ignored by rows that send nothing.
  int (*call)(const Call& call, ExportRecords& records);

  std::vector<Refusal> refusals;

  // Sending rows: the answer the service gives a call named `name` (it names it where the
  // export hands it back, and is whole enough for the allocation-failure suite's checks).
  Answer (*answer)(const std::string& name);
  // What of the records, after releaseBlocks, names the call; null: nothing the call returns
  // does (the load suite then checks the status and the request only).
  std::string (*named)(const ExportRecords& records);
  // What the request's body must contain for a call named `name`; null: nothing.
  std::string (*sentName)(const std::string& name);
  // Whether its request carries the session id (and a failure's error record names it).
  bool carriesSessionId;

  // The statuses its call may return when an allocation fails.
  std::vector<int> statusesUnderFailedAllocation;
  // What the call named `name` must have left for `status` (after releaseBlocks): "" when
  // consistent. Null: nothing beyond the status.
  std::string (*leftAfter)(int status, const ExportRecords& records, const std::string& name);

  // inputs, then `spoil` if a refusal has one, then the call.
  int run(const Call& call, ExportRecords& records, const Refusal* refusal = nullptr) const;
  // "name: customer empty" for a refusal of this row.
  std::string label(const Refusal& refusal) const;
};

// Every export of VantQixRestClient.h, in the header's order.
const std::vector<ExportRow>& exportTable();

}  // namespace vqxtest
