// Options every vqx command shares (service host, TLS, library paths and flags, debug level,
// proxy, customer and domain ids, the stored context) and the library session they set up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "VantQixRestClient.h"
#include "output.h"

namespace vqxcli {

struct GlobalOptions {
  std::string host;
  std::string caFile;
  std::string apiPath;
  std::string authPath;
  std::string refreshPath;
  bool directAuth = false;
  bool noTlsVerify = false;
  bool systemTrust = false;
  bool systemProxy = false;
  int debugLevel = 0;
  bool json = false;
  std::string proxyHost;
  int proxyPort = 0;
  std::string proxyScheme = "none";  // none, basic, ntlm, negotiate, any
  std::string proxyUser;
  std::string customerId;
  std::string domainId;
  std::string contextFile;
};

// The library between initZULRestClient and deinitZULRestClient, configured from the
// options. The proxy password, when one is needed, is read here (environment or prompt).
class LibrarySession {
 public:
  LibrarySession() = default;
  ~LibrarySession();
  LibrarySession(const LibrarySession&) = delete;
  LibrarySession& operator=(const LibrarySession&) = delete;

  // Returns VQX_OK, or a failure status with the reason in report.
  int open(const GlobalOptions& options, Report& report);

 private:
  bool open_ = false;
};

// What --host may be: host[:port] (a name, an IPv4 address or [IPv6]), or a whole URL of the
// scheme http or https; the port, when given, 1 to 65535. "" when it is one, else why not.
std::string hostProblem(const std::string& host);

// The URL a command's request goes to, from --host and the paths (the library's defaults,
// which the public header names, unless --api-path and the like replace them); "" for a
// command that sends none. Secrets are never part of it: the refresh token is masked.
std::string commandUrl(const std::string& command, const GlobalOptions& options);

// Bounded copy into a fixed field of a library record; false when the text does not fit.
bool copyField(char* field, size_t width, const std::string& text);

// The one text a caller keeps to restore a sign-in: read from and written to a file that only
// its owner may read. "-" reads standard input.
// A file that cannot be read or is empty is a failure in *report, with what to do about it.
bool readContextFile(const std::string& path, std::string& blob, Report& report);
bool writeContextFile(const std::string& path, const std::string& blob, std::string* problem);

// The access token of a stored context (importAuthContext), for the "Authorization" header:
// from --context, else from the environment variable VQX_AUTHORIZATION.
int authorizationFrom(const GlobalOptions& options, std::string& authorization, Report& report);
// The access token's expiry of the context authorizationFrom read (0: none read).
int64_t accessExpiryOfLastContext();

// Zeroed heap copy of a record that holds secrets, wiped again on release.
template <typename Record>
struct WipedRecord {
  WipedRecord() : value(new Record()) {}
  ~WipedRecord();
  WipedRecord(const WipedRecord&) = delete;
  WipedRecord& operator=(const WipedRecord&) = delete;
  Record* operator->() { return value.get(); }
  Record& operator*() { return *value; }
  std::unique_ptr<Record> value;
};

void wipeRecord(void* data, size_t size);
template <typename Record>
WipedRecord<Record>::~WipedRecord() {
  wipeRecord(value.get(), sizeof(Record));
}

bool requireIdentity(const GlobalOptions& options, Report& report, bool needsTenant);

}  // namespace vqxcli
