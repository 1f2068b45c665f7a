// The rows of the table of the exports (export_table.h).
#include "export_table.h"

#include <cstdlib>
#include <cstring>

#include "library_env.h"
#include "test_helpers.h"

namespace vqxtest {

namespace {

const char kCustomer[] = "table-customer";
const char kDomain[] = "table-domain";
const char kAuthorization[] = "Bearer table";
const char kGenericPath[] = "/generic/table";

// An access token document with a user id, Base64 as refreshToken and importAuthContext read.
std::string tokenBlob() {
  return base64(
      "{\"version\":\"v1\",\"access_token\":\"eyJhbGciOiJub25lIn0.eyJpc3MiOiJ4In0.c2ln\","
      "\"refresh_token_blob\":\"refresh-blob\",\"creation_time\":1700000000}");
}

void fillDocument(DocumentInfo& document) {
  std::memset(&document, 0, sizeof document);
  for (char* text :
       {document.docHeader, document.filename, document.location, document.uuid, document.name,
        document.clientVersion, document.os, document.osVersion, document.type, document.make}) {
    std::strcpy(text, "x");
  }
}

std::string genericUrl(const char* host) {
  return host == nullptr || *host == '\0' ? std::string() : std::string(host) + kGenericPath;
}

}  // namespace

ExportRecords::ExportRecords() {
  std::memset(&error, 0, sizeof error);
  std::memset(&auth, 0, sizeof auth);
  std::memset(&settings, 0, sizeof settings);
  std::memset(&version, 0, sizeof version);
  std::memset(&document, 0, sizeof document);
  std::memset(&permissions, 0, sizeof permissions);
}

void ExportRecords::releaseBlocks() {
  std::free(settings.htmlHeader);
  std::free(settings.emailTemplate);
  std::free(settings.featureFlags);
  settings.htmlHeader = settings.emailTemplate = settings.featureFlags = nullptr;
  freeRestCallData(answer);
  answer = nullptr;
}

const std::vector<ExportRow>& exportTable() {
  const std::string api = kDefaultApiBasePath;
  static const std::vector<ExportRow> table = {
      {"initZULRestClient", false, "", kFillsNothing,
       [](const char*, ExportRecords&) { return initZULRestClient(); }},
      {"deinitZULRestClient", false, "", kFillsNothing,
       [](const char*, ExportRecords&) {
         // Balances an init of its own: the process's library stays initialised.
         const int status = initZULRestClient();
         deinitZULRestClient();
         return status;
       }},
      {"setConfiguration", false, "", kFillsNothing,
       [](const char*, ExportRecords&) {
         const std::string ca = TestService::get().caFile();
         return setConfiguration(ca.c_str(), kDefaultApiBasePath, kDefaultAuthPath,
                                 kDefaultRefreshPath, 0);
       }},
      {"setDebugLevel", false, "", kFillsNothing,
       [](const char*, ExportRecords&) {
         const int previous = setDebugLevel(0);
         return previous >= 0 ? VQX_OK : previous;
       }},
      {"getCurrentSessionId", false, "", kFillsNothing,
       [](const char*, ExportRecords&) {
         char sessionId[64];
         getCurrentSessionId(sessionId);
         return VQX_OK;
       }},
      {"getQIXCloudRestAPIStatus", true, "/r3_zul/status", kFillsError,
       [](const char* host, ExportRecords& r) { return getQIXCloudRestAPIStatus(host, &r.error); }},
      {"decodeEscapedURL", false, "", kFillsAnswer,
       [](const char*, ExportRecords& r) { return decodeEscapedURL("a%20b", &r.answer); }},
      {"terminateCCApiServer", false, "", kFillsNothing,
       [](const char*, ExportRecords&) { return terminateCCApiServer(); }},
      {"destroyKerberosCache_test_code", false, "", kFillsNothing,
       [](const char*, ExportRecords&) {
         destroyKerberosCache_test_code();
         return VQX_OK;
       }},
      {"setProxySettings", false, "", kFillsNothing,
       [](const char*, ExportRecords&) { return setProxySettings(nullptr); }},
      {"authenticate", true, kDefaultAuthPath, kFillsAuth | kFillsError,
       [](const char* host, ExportRecords& r) {
         std::strcpy(r.auth.user, "table-user");
         std::strcpy(r.auth.password, "table-password");
         return authenticate(host, kCustomer, kDomain, nullptr, &r.auth, &r.error);
       }},
      {"refreshToken", true, kDefaultAuthPath, kFillsAuth | kFillsError,
       [](const char* host, ExportRecords& r) {
         std::strcpy(r.auth.authBlob, tokenBlob().c_str());
         return refreshToken(host, kCustomer, kDomain, nullptr, &r.auth, &r.error);
       }},
      {"importAuthContext", false, "", kFillsAuth,
       [](const char*, ExportRecords& r) {
         return importAuthContext(tokenBlob().c_str(), &r.auth);
       }},
      {"getClientSettings", true, api + "clientSettings", kFillsSettings | kFillsError,
       [](const char* host, ExportRecords& r) {
         return getClientSettings(host, kCustomer, kDomain, kAuthorization, &r.settings, &r.error);
       }},
      {"getClientSettingsWithVersion", true, api + "clientSettings", kFillsSettings | kFillsError,
       [](const char* host, ExportRecords& r) {
         return getClientSettingsWithVersion(host, kCustomer, kDomain, kAuthorization, 3, 0, 1, 0,
                                             &r.settings, &r.error);
       }},
      {"getClientVersion", true, "/auth/v1/clientDetails", kFillsVersion | kFillsError,
       [](const char* host, ExportRecords& r) {
         return getClientVersion(host, &r.version, &r.error);
       }},
      {"registerDocument", true, api + "registerDocument", kFillsError,
       [](const char* host, ExportRecords& r) {
         fillDocument(r.document);
         return registerDocument(host, kCustomer, kDomain, kAuthorization, &r.document, &r.error);
       }},
      {"unlockDocument", true, api + "unlockDocument", kFillsPermissions | kFillsError,
       [](const char* host, ExportRecords& r) {
         fillDocument(r.document);
         return unlockDocument(host, kCustomer, kDomain, kAuthorization, &r.document,
                               &r.permissions, &r.error);
       }},
      {"getUserCapabilities", true, api + "getUserCapabilities", kFillsCapabilities | kFillsError,
       [](const char* host, ExportRecords& r) {
         const char* uuids[] = {"doc-1"};
         return getUserCapabilities(host, kCustomer, kDomain, kAuthorization, 0, uuids, 1,
                                    &r.capabilities, &r.error);
       }},
      {"genericRestCall", true, kGenericPath, kFillsAnswer,
       [](const char* host, ExportRecords& r) {
         const std::string url = genericUrl(host);
         const char* lines[] = {"Authorization: Bearer table", nullptr};
         return genericRestCall("GET", host == nullptr ? nullptr : url.c_str(), lines, nullptr,
                                &r.httpStatus, &r.answer);
       }},
      {"freeRestCallData", false, "", kFillsNothing,
       [](const char*, ExportRecords&) {
         freeRestCallData(nullptr);
         return VQX_OK;
       }},
      {"setProgressCallback", false, "", kFillsNothing,
       [](const char*, ExportRecords&) { return setProgressCallback(nullptr, nullptr); }},
  };
  return table;
}

}  // namespace vqxtest
