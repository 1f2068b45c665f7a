// The rows of the table of the exports (export_table.h).
#include "export_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "library_env.h"
#include "test_helpers.h"

namespace vqxtest {

const char kLineBreakText[] = "X-A: 1\r\nX-Injected: 1";

namespace {

const char kCustomer[] = "table-customer";
const char kDomain[] = "table-domain";
const char kAuthorization[] = "Bearer table";
const char kGenericPath[] = "/generic/table";
const char kUnnamed[] = "table-user";  // what names a call that was given no name

std::string nameOf(const Call& call) {
  return call.name() != nullptr ? call.name() : kUnnamed;
}

// An access token whose user id is `id`.
std::string accessToken(const std::string& id) {
  return "eyJhbGciOiJub25lIn0." +
         base64("{\"iss\":\"https:\\/\\/id.test\\/users\\/" + id + "\"}", true) + ".c2ln";
}

// The stored context refreshToken and importAuthContext read, naming `id`.
std::string tokenBlob(const std::string& id) {
  return base64("{\"version\":\"v1\",\"access_token\":\"" + accessToken(id) +
                "\",\"refresh_token_blob\":\"refresh-" + id + "\",\"creation_time\":1700000000}");
}

std::string tokensLeft(int status, const ExportRecords& r, const std::string& name) {
  if (status != VQX_OK) return "";
  const bool read = accessToken(name) == r.auth.accessToken &&
                    "refresh-" + name == r.auth.refreshTokenText && name == r.auth.userId &&
                    r.auth.creationTime == 1700000000;
  return read ? "" : "tokens not read";
}

// Every character but letters and digits escaped, the first one too.
std::string escaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool plain = i > 0 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    out += plain ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  return out;
}

void fillDocument(DocumentInfo& document, const Call& call) {
  std::memset(&document, 0, sizeof document);
  std::strcpy(document.docHeader, "header");
  std::strcpy(document.filename, "report.pdf");
  std::strcpy(document.location, "C:\\docs");
  std::strcpy(document.uuid, "device-uuid");
  std::strcpy(document.name, "laptop");
  std::strcpy(document.clientVersion, "4.2");
  std::strcpy(document.os, "Windows");
  std::strcpy(document.osVersion, "11");
  std::strcpy(document.type, "desktop");
  std::strcpy(document.make, "maker");
  std::snprintf(document.subject, sizeof document.subject, "%s", nameOf(call).c_str());
}

std::string subjectSent(const std::string& name) {
  return "\"subject\":\"" + name + "\"";
}

std::string expect(bool condition, const char* problem) {
  return condition ? std::string() : problem;
}

Answer signInAnswer(const std::string& name) {
  return json(200, "{\"zul_auth_blob\":\"" + tokenBlob(name) + "\"}");
}

Answer settingsAnswer(const std::string& name) {
  return json(200, "{\"publicKey\":\"" + name +
                       "\",\"publicKeyId\":\"kid\",\"apiBaseUrl\":\"https://api/\","
                       "\"authUrl\":\"https://auth/\",\"htmlHeader\":\"" +
                       name + "\",\"customerId\":\"" + name +
                       "\",\"domainId\":\"d1\",\"fileFormat\":\"2\",\"emailTemplate\":\"mail\","
                       "\"docviewBaseUrl\":\"https://view/\",\"featureFlags\":[\"a\",\"b\"]}");
}

// The public key, and a mark where htmlHeader (a block of its own) differs from it.
std::string settingsNamed(const ExportRecords& r) {
  std::string got = r.settings.publicKey;
  if (r.htmlHeader.null || got != r.htmlHeader.text) got += "|html differs";
  return got;
}

std::string userIdNamed(const ExportRecords& r) {
  return r.auth.userId;
}

// genericRestCall's answer is {"id":"<name>"}; anything else is returned whole.
std::string genericNamed(const ExportRecords& r) {
  const std::string text = r.answerText.text;
  const std::string head = "{\"id\":\"", tail = "\"}";
  if (r.answerText.null || text.size() < head.size() + tail.size() ||
      text.compare(0, head.size(), head) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    return text;
  }
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

const std::vector<int> kUsualUnderFailure = {VQX_OK, VQX_E_TRANSFER, VQX_E_NO_MEMORY};
const std::vector<int> kOnlyOk = {VQX_OK};

// A row that sends nothing.
ExportRow local(const char* name, unsigned fills, std::vector<const char*> arguments,
                void (*inputs)(const Call&, ExportRecords&),
                int (*call)(const Call&, ExportRecords&), std::vector<Refusal> refusals,
                std::vector<int> underFailure = kUsualUnderFailure,
                std::string (*leftAfter)(int, const ExportRecords&, const std::string&) = nullptr,
                std::string (*named)(const ExportRecords&) = nullptr) {
  ExportRow row{};
  row.name = name;
  row.sends = false;
  row.fills = fills;
  row.arguments = std::move(arguments);
  row.inputs = inputs;
  row.call = call;
  row.refusals = std::move(refusals);
  row.named = named;
  row.statusesUnderFailedAllocation = std::move(underFailure);
  row.leftAfter = leftAfter;
  return row;
}

// A row that sends a request to `path`; its refusals of a null or empty host come on top.
ExportRow sending(const char* name, std::string path, unsigned fills,
                  std::vector<const char*> arguments, void (*inputs)(const Call&, ExportRecords&),
                  int (*call)(const Call&, ExportRecords&), std::vector<Refusal> refusals,
                  Answer (*answer)(const std::string&), std::string (*named)(const ExportRecords&),
                  std::string (*leftAfter)(int, const ExportRecords&, const std::string&),
                  std::string (*sentName)(const std::string&) = nullptr,
                  bool carriesSessionId = true,
                  std::vector<int> underFailure = kUsualUnderFailure) {
  ExportRow row{};
  row.name = name;
  row.sends = true;
  row.path = std::move(path);
  row.fills = fills;
  row.arguments = std::move(arguments);
  row.inputs = inputs;
  row.call = call;
  row.refusals = std::move(refusals);
  row.answer = answer;
  row.named = named;
  row.sentName = sentName;
  row.carriesSessionId = carriesSessionId;
  row.statusesUnderFailedAllocation = std::move(underFailure);
  row.leftAfter = leftAfter;
  return row;
}

Refusal field(const char* what, void (*spoil)(ExportRecords&)) {
  return {kRecordField, Bad::kNull, VQX_E_INVALID_ARG, what, spoil};
}

Refusal refused(int argument, Bad bad) {
  return {argument, bad, VQX_E_INVALID_ARG};
}

constexpr Bad kNull = Bad::kNull;
constexpr Bad kEmpty = Bad::kEmpty;
constexpr Bad kLineBreak = Bad::kLineBreak;

}  // namespace

void KeptText::keep(const char* source) {
  null = source == nullptr;
  text[0] = '\0';
  if (source != nullptr) std::snprintf(text, sizeof text, "%s", source);
}

ExportRecords::ExportRecords() {
  std::memset(&error, 0, sizeof error);
  std::memset(&auth, 0, sizeof auth);
  std::memset(&settings, 0, sizeof settings);
  std::memset(&version, 0, sizeof version);
  std::memset(&document, 0, sizeof document);
  std::memset(&permissions, 0, sizeof permissions);
  std::memset(&proxy, 0, sizeof proxy);
}

char* ExportRecords::untouchedAnswer() {
  static char untouched = 0;
  return &untouched;
}

void ExportRecords::releaseBlocks() {
  htmlHeader.keep(settings.htmlHeader);
  emailTemplate.keep(settings.emailTemplate);
  featureFlags.keep(settings.featureFlags);
  std::free(settings.htmlHeader);
  std::free(settings.emailTemplate);
  std::free(settings.featureFlags);
  settings.htmlHeader = settings.emailTemplate = settings.featureFlags = nullptr;
  if (answer != untouchedAnswer()) {
    answerText.keep(answer);
    freeRestCallData(answer);
    answer = nullptr;
  }
  capabilityEntries = capabilities.documentCapabilities.size();
  if (capabilityEntries > 0) {
    const DocumentCapability& first = capabilities.documentCapabilities[0];
    firstCapabilities = first.capabilities;
    std::snprintf(firstCapabilityUuid, sizeof firstCapabilityUuid, "%s", first.documentUUID);
  }
  std::vector<DocumentCapability>().swap(capabilities.documentCapabilities);
}

const char* Call::text(int argument, const char* valid) const {
  if (argument != argument_) return valid;
  switch (bad_) {
    case Bad::kNull:
      return nullptr;
    case Bad::kEmpty:
      return "";
    case Bad::kLineBreak:
      return kLineBreakText;
  }
  return valid;
}

int ExportRow::run(const Call& given, ExportRecords& records, const Refusal* refusal) const {
  if (inputs != nullptr) inputs(given, records);
  if (refusal != nullptr && refusal->spoil != nullptr) refusal->spoil(records);
  return call(given, records);
}

std::string ExportRow::label(const Refusal& refusal) const {
  if (refusal.argument == kRecordField) return std::string(name) + ": " + refusal.field;
  static const char* const kBadNames[] = {"null", "empty", "with a line break"};
  return std::string(name) + ": " + arguments.at(static_cast<std::size_t>(refusal.argument)) + " " +
         kBadNames[static_cast<int>(refusal.bad)];
}

const std::vector<ExportRow>& exportTable() {
  const std::string api = kDefaultApiBasePath;
  static const std::vector<ExportRow> table = {
      local("initZULRestClient", kFillsNothing, {}, nullptr,
            [](const Call&, ExportRecords&) { return initZULRestClient(); }, {}),
      local("deinitZULRestClient", kFillsNothing, {}, nullptr,
            [](const Call&, ExportRecords&) {
              // Balances an init of its own: the process's library stays initialised.
              const int status = initZULRestClient();
              deinitZULRestClient();
              return status;
            },
            {}),
      local(
          "setConfiguration", kFillsNothing,
          {"caFilePath", "apiBasePath", "authPath", "refreshPath", "flags"},
          [](const Call&, ExportRecords& r) { r.text = TestService::get().caFile(); },
          [](const Call&, ExportRecords& r) {
            return setConfiguration(r.text.c_str(), kDefaultApiBasePath, kDefaultAuthPath,
                                    kDefaultRefreshPath, 0);
          },
          {}, {VQX_OK, VQX_E_NO_MEMORY}),
      local(
          "setDebugLevel", kFillsNothing, {"level"}, nullptr,
          [](const Call&, ExportRecords& r) {
            r.debugLevel = setDebugLevel(0);
            return r.debugLevel >= 0 ? VQX_OK : r.debugLevel;
          },
          {}, kOnlyOk,
          [](int, const ExportRecords& r, const std::string&) {
            return expect(r.debugLevel == 0, "debug level not as set");
          }),
      local(
          "getCurrentSessionId", kFillsNothing, {"sessionId"},
          [](const Call&, ExportRecords& r) { std::memset(r.sessionId, 'x', sizeof r.sessionId); },
          [](const Call&, ExportRecords& r) {
            getCurrentSessionId(r.sessionId);
            return VQX_OK;
          },
          {}, kOnlyOk,
          [](int, const ExportRecords& r, const std::string&) {
            const void* end = std::memchr(r.sessionId, '\0', sizeof r.sessionId);
            return expect(end == r.sessionId + 32, "session id not 32 characters");
          }),
      sending(
          "getQIXCloudRestAPIStatus", "/r3_zul/status", kFillsError, {"host", "errorInfo"}, nullptr,
          [](const Call& c, ExportRecords& r) {
            return getQIXCloudRestAPIStatus(c.host(), c.pointer(1, &r.error));
          },
          {refused(1, kNull)}, [](const std::string&) { return json(200, "{}"); }, nullptr,
          [](int status, const ExportRecords& r, const std::string&) {
            return expect(status != VQX_OK || r.error.status == 0,
                          "error record written on success");
          },
          nullptr, false),
      local(
          "decodeEscapedURL", kFillsAnswer, {"text", "result"},
          [](const Call& c, ExportRecords& r) { r.text = escaped(nameOf(c)); },
          [](const Call& c, ExportRecords& r) {
            return decodeEscapedURL(c.text(0, r.text.c_str()), c.pointer(1, &r.answer));
          },
          {refused(0, kNull), refused(0, kEmpty), refused(1, kNull)},
          {VQX_OK, VQX_E_NO_MEMORY, VQX_E_TRANSFER, VQX_E_UNESCAPE},
          [](int status, const ExportRecords& r, const std::string& name) {
            switch (status) {
              case VQX_OK:
                return expect(!r.answerText.null && name == r.answerText.text, "wrong text");
              case VQX_E_NO_MEMORY:
                return expect(r.answer == nullptr && r.answerText.null,
                              "no block, but no null either");
              default:
                return expect(r.answer == ExportRecords::untouchedAnswer(),
                              "result written on failure");
            }
          },
          [](const ExportRecords& r) { return std::string(r.answerText.text); }),
      local(
          "terminateCCApiServer", kFillsNothing, {}, nullptr,
          [](const Call&, ExportRecords&) { return terminateCCApiServer(); }, {}, kOnlyOk),
      local(
          "destroyKerberosCache_test_code", kFillsNothing, {}, nullptr,
          [](const Call&, ExportRecords&) {
            destroyKerberosCache_test_code();
            return VQX_OK;
          },
          {}, kOnlyOk),
      local(
          "setProxySettings", kFillsNothing, {"settings"},
          [](const Call&, ExportRecords& r) {
            r.proxy.flags = PROXY_ENABLED | PROXY_AUTH_BASIC;
            r.proxy.port = 3128;
            std::strcpy(r.proxy.host, "127.0.0.1");
            std::strcpy(r.proxy.user, "alice");
            std::strcpy(r.proxy.password, "secret");
          },
          [](const Call&, ExportRecords& r) {
            // A null record is valid (no proxy); the one set is taken back at once.
            const int status = setProxySettings(&r.proxy);
            setProxySettings(nullptr);
            return status;
          },
          {field("port zero", [](ExportRecords& r) { r.proxy.port = 0; }),
           field("texts without a terminator",
                 [](ExportRecords& r) {
                   std::memset(r.proxy.host, 0xA5, sizeof r.proxy.host);
                   std::memset(r.proxy.user, 0xA5, sizeof r.proxy.user);
                   std::memset(r.proxy.password, 0xA5, sizeof r.proxy.password);
                 })},
          {VQX_OK, VQX_E_NO_MEMORY}),
      sending(
          "authenticate", kDefaultAuthPath, kFillsAuth | kFillsError,
          {"host", "customerId", "domainId", "reserved", "context", "errorInfo"},
          [](const Call&, ExportRecords& r) {
            std::strcpy(r.auth.user, "table-user");
            std::strcpy(r.auth.password, "table-password");
          },
          [](const Call& c, ExportRecords& r) {
            return authenticate(c.host(), c.text(1, kCustomer), c.text(2, kDomain), nullptr,
                                c.pointer(4, &r.auth), c.pointer(5, &r.error));
          },
          {refused(1, kEmpty), refused(1, kLineBreak), refused(4, kNull), refused(5, kNull),
           field("password empty", [](ExportRecords& r) { r.auth.password[0] = '\0'; })},
          signInAnswer, userIdNamed, tokensLeft),
      sending(
          "refreshToken", kDefaultAuthPath, kFillsAuth | kFillsError,
          {"host", "customerId", "domainId", "reserved", "context", "errorInfo"},
          [](const Call& c, ExportRecords& r) {
            // A context of another user, so that one not replaced shows.
            std::strcpy(r.auth.authBlob, tokenBlob("before-" + nameOf(c)).c_str());
          },
          [](const Call& c, ExportRecords& r) {
            return refreshToken(c.host(), c.text(1, kCustomer), c.text(2, kDomain), nullptr,
                                c.pointer(4, &r.auth), c.pointer(5, &r.error));
          },
          {refused(2, kLineBreak),
           field("authBlob empty", [](ExportRecords& r) { r.auth.authBlob[0] = '\0'; })},
          signInAnswer, userIdNamed, tokensLeft),
      local(
          "importAuthContext", kFillsAuth, {"storedText", "context"},
          [](const Call& c, ExportRecords& r) { r.text = tokenBlob(nameOf(c)); },
          [](const Call& c, ExportRecords& r) {
            return importAuthContext(c.text(0, r.text.c_str()), c.pointer(1, &r.auth));
          },
          {refused(0, kNull), refused(0, kEmpty), refused(1, kNull)},
          // JsonCpp reports a string value it cannot allocate as a logic error of its own,
          // which reads as a document of the wrong shape.
          {VQX_OK, VQX_E_NO_MEMORY, VQX_E_BAD_ANSWER}, tokensLeft, userIdNamed),
      sending(
          "getClientSettings", api + "clientSettings", kFillsSettings | kFillsError,
          {"host", "customerId", "domainId", "authorization", "settings", "errorInfo"}, nullptr,
          [](const Call& c, ExportRecords& r) {
            return getClientSettings(c.host(), c.text(1, kCustomer), c.text(2, kDomain),
                                     c.text(3, kAuthorization), c.pointer(4, &r.settings),
                                     c.pointer(5, &r.error));
          },
          {refused(3, kEmpty), refused(3, kLineBreak), refused(4, kNull)}, settingsAnswer,
          settingsNamed,
          [](int status, const ExportRecords& r, const std::string& name) {
            const bool authUrl = std::strcmp(r.settings.authUrl, "https://auth/") == 0;
            switch (status) {
              case VQX_OK:
                return expect(settingsNamed(r) == name && authUrl && r.settings.fileFormat == 1,
                              "settings not filled");
              case VQX_E_NULL_TEXT:
                return expect(r.htmlHeader.null && authUrl,
                              "htmlHeader without its block is not null");
              case VQX_E_TRANSFER:
              case VQX_E_NO_MEMORY:
                return expect(r.htmlHeader.null, "a failed call handed out htmlHeader");
              default:
                return std::string("status ") + std::to_string(status);
            }
          },
          nullptr, true, {VQX_OK, VQX_E_NULL_TEXT, VQX_E_TRANSFER, VQX_E_NO_MEMORY}),
      sending(
          "getClientSettingsWithVersion", api + "clientSettings", kFillsSettings | kFillsError,
          {"host", "customerId", "domainId", "authorization", "version", "email", "agentless",
           "versionOverride", "settings", "errorInfo"},
          nullptr,
          [](const Call& c, ExportRecords& r) {
            return getClientSettingsWithVersion(c.host(), c.text(1, kCustomer), c.text(2, kDomain),
                                                c.text(3, kAuthorization), 12, 1, 0, 0,
                                                c.pointer(8, &r.settings), c.pointer(9, &r.error));
          },
          {refused(1, kNull), refused(9, kNull)}, settingsAnswer,
          [](const ExportRecords& r) {
            std::string got = settingsNamed(r);
            if (got != r.settings.customerId) got += "|id differs";
            return got;
          },
          [](int status, const ExportRecords& r, const std::string& name) {
            const bool noBlocks = r.htmlHeader.null && r.emailTemplate.null && r.featureFlags.null;
            switch (status) {
              case VQX_OK:
                // The template and the flags may be left out when their block cannot be had.
                return expect(
                    settingsNamed(r) == name && name == r.settings.customerId &&
                        (r.emailTemplate.null || std::strcmp(r.emailTemplate.text, "mail") == 0) &&
                        (r.featureFlags.null || std::strcmp(r.featureFlags.text, "a,b") == 0) &&
                        r.settings.fileFormat == 2 &&
                        std::strcmp(r.settings.docviewBaseUrl, "https://view/") == 0,
                    "settings not filled");
              case VQX_E_NULL_TEXT:
                return expect(
                    noBlocks && r.settings.fileFormat == 0 && r.settings.publicKey[0] == '\0',
                    "record not cleared after a missing htmlHeader block");
              case VQX_E_TRANSFER:
              case VQX_E_NO_MEMORY:
                return expect(noBlocks, "a failed call handed out a block");
              default:
                return std::string("status ") + std::to_string(status);
            }
          },
          nullptr, true, {VQX_OK, VQX_E_NULL_TEXT, VQX_E_TRANSFER, VQX_E_NO_MEMORY}),
      sending(
          "getClientVersion", "/auth/v1/clientDetails", kFillsVersion | kFillsError,
          {"host", "version", "errorInfo"}, nullptr,
          [](const Call& c, ExportRecords& r) {
            return getClientVersion(c.host(), c.pointer(1, &r.version), c.pointer(2, &r.error));
          },
          {refused(1, kNull)},
          [](const std::string& name) {
            return json(200,
                        "{\"base_url\":\"b\",\"api_path\":\"a\",\"uri_path\":\"u\","
                        "\"zul_client_version\":\"" +
                            name + "\",\"zul_client_download_url\":\"d\"}");
          },
          [](const ExportRecords& r) { return std::string(r.version.zul_client_version); },
          [](int status, const ExportRecords& r, const std::string& name) {
            return expect(
                status != VQX_OK || (name == r.version.zul_client_version &&
                                     std::strcmp(r.version.zul_client_download_url, "d") == 0),
                "version not filled");
          }),
      sending(
          "registerDocument", api + "registerDocument", kFillsError,
          {"host", "customerId", "domainId", "authorization", "document", "errorInfo"},
          [](const Call& c, ExportRecords& r) { fillDocument(r.document, c); },
          [](const Call& c, ExportRecords& r) {
            return registerDocument(c.host(), c.text(1, kCustomer), c.text(2, kDomain),
                                    c.text(3, kAuthorization), c.pointer(4, &r.document),
                                    c.pointer(5, &r.error));
          },
          {refused(1, kLineBreak), refused(4, kNull),
           field("document uuid empty", [](ExportRecords& r) { r.document.uuid[0] = '\0'; }),
           field("recipientCount without recipients",
                 [](ExportRecords& r) {
                   r.document.recipientCount = 2;
                   r.document.recipients = nullptr;
                 })},
          [](const std::string&) {
            Answer noContent;
            noContent.status = 204;
            return noContent;
          },
          nullptr, nullptr, subjectSent),
      sending(
          "unlockDocument", api + "unlockDocument", kFillsPermissions | kFillsError,
          {"host", "customerId", "domainId", "authorization", "document", "permissions",
           "errorInfo"},
          [](const Call& c, ExportRecords& r) { fillDocument(r.document, c); },
          [](const Call& c, ExportRecords& r) {
            return unlockDocument(c.host(), c.text(1, kCustomer), c.text(2, kDomain),
                                  c.text(3, kAuthorization), c.pointer(4, &r.document),
                                  c.pointer(5, &r.permissions), c.pointer(6, &r.error));
          },
          {refused(5, kNull)},
          [](const std::string& name) {
            return json(200, "{\"fek\":\"" + name +
                                 "\",\"appliedPermission\":{\"copyPaste\":true,\"print\":true,"
                                 "\"edit\":false,\"save\":true,\"saveAs\":false},"
                                 "\"offlinePolicy\":{\"allowOffline\":true,\"expiry\":3600}}");
          },
          [](const ExportRecords& r) { return std::string(r.permissions.fek); },
          [](int status, const ExportRecords& r, const std::string& name) {
            const DocumentPermissions& p = r.permissions;
            return expect(status != VQX_OK || (name == p.fek && p.copyPaste == 1 && p.edit == 0 &&
                                               p.allowOffline == 1 && p.expiry == 3600),
                          "permissions not filled");
          },
          subjectSent),
      sending(
          "getUserCapabilities", api + "getUserCapabilities", kFillsCapabilities | kFillsError,
          {"host", "customerId", "domainId", "authorization", "isManaged", "documentUUIDs",
           "documentCount", "result", "errorInfo"},
          nullptr,
          [](const Call& c, ExportRecords& r) {
            const char* uuids[] = {c.name() != nullptr ? c.name() : "doc-1", "doc-2"};
            return getUserCapabilities(c.host(), c.text(1, kCustomer), c.text(2, kDomain),
                                       c.text(3, kAuthorization), 1, c.pointer(5, uuids), 2,
                                       c.pointer(7, &r.capabilities), c.pointer(8, &r.error));
          },
          {refused(3, kLineBreak), refused(5, kNull), refused(7, kNull)},
          [](const std::string& name) {
            return json(200,
                        "{\"generalCapabilities\":[\"canEncrypt\"],\"documentCapabilities\":"
                        "[{\"documentUUID\":\"" +
                            name + "\",\"capabilities\":[\"canDecrypt\"]}]}");
          },
          [](const ExportRecords& r) { return std::string(r.firstCapabilityUuid); },
          [](int status, const ExportRecords& r, const std::string& name) {
            return expect(
                status != VQX_OK || (r.capabilities.generalFlags == CAP_CAN_ENCRYPT &&
                                     name == r.firstCapabilityUuid && r.capabilityEntries == 1 &&
                                     r.firstCapabilities == CAP_CAN_DECRYPT),
                "capabilities not filled");
          }),
      sending(
          "genericRestCall", kGenericPath, kFillsAnswer,
          {"method", "url", "headerLines", "body", "status", "responseBody"},
          [](const Call& c, ExportRecords& r) {
            r.text = c.host() == nullptr || *c.host() == '\0'
                         ? std::string()
                         : std::string(c.host()) + kGenericPath;
          },
          [](const Call& c, ExportRecords& r) {
            const char* lines[] = {"Authorization: Bearer table", c.text(2, "X-Trace: table"),
                                   nullptr};
            // A named call sends its name as the body, so that the request shows whose it is.
            return genericRestCall(c.text(0, c.name() != nullptr ? "POST" : "GET"),
                                   c.host() == nullptr ? nullptr : r.text.c_str(), lines, c.name(),
                                   c.pointer(4, &r.httpStatus), &r.answer);
          },
          {refused(0, kNull), refused(2, kLineBreak), refused(4, kNull)},
          [](const std::string& name) { return json(200, "{\"id\":\"" + name + "\"}"); },
          genericNamed,
          [](int status, const ExportRecords& r, const std::string& name) {
            // A body block that cannot be had arrives as null with the status.
            return expect(status != VQX_OK || (r.httpStatus == 200 &&
                                               (r.answerText.null || genericNamed(r) == name)),
                          "answer not handed over");
          },
          [](const std::string& name) { return name; }),
      local(
          "freeRestCallData", kFillsNothing, {"data"}, nullptr,
          [](const Call&, ExportRecords&) {
            freeRestCallData(nullptr);
            return VQX_OK;
          },
          {}, kOnlyOk),
      local(
          "setProgressCallback", kFillsNothing, {"callback", "context"}, nullptr,
          [](const Call&, ExportRecords&) { return setProgressCallback(nullptr, nullptr); }, {},
          kOnlyOk),
  };
  return table;
}

}  // namespace vqxtest
