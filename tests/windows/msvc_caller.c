/* A caller built the way an MSVC project builds one: C against the installed header, linked
 * with VantQixRestClient.lib, on the Universal CRT (ucrtbase.dll), not on the DLL's msvcrt.dll.
 * It calls each of the 22 exports against the test service (and the status check through the
 * squid Basic proxy of the lab), releasing every block the library hands out with
 * freeRestCallData, and reads the capability answer through UserCapabilitiesView.
 * tests/windows/msvc_caller_test.sh builds and runs it under scripts/wine-run.sh, whose peers
 * file (VQX_PEERS_FILE) names the service's and the lab's ports.
 * A new export adds here one call with valid arguments in the check_ function of its subject
 * (or a new check_ function called from main), with the checks of what it fills and the
 * release of any block it hands out; a new record it fills also goes into
 * tests/layout/record_layout_test.c. */
#include <VantQixRestClient.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Raised by CHECK and by script() and read only when main ends: a failed check is printed and
   counted but does not stop the run, so code after a CHECK cannot assume that its condition held. */
static int failures = 0;

/* The condition is evaluated exactly once and in every build, unlike assert under NDEBUG, so the
   library calls can stand inside it. The do/while wrapper makes it one statement that can follow
   an if or a for without braces. */
#define CHECK(condition)                                                  \
  do {                                                                    \
    if (!(condition)) {                                                   \
      ++failures;                                                         \
      printf("msvc caller: line %d: failed: %s\n", __LINE__, #condition); \
    }                                                                     \
  } while (0)

/* ---- the peers file: a few numbers and one text of a small, known JSON document ---- */

static char peers[65536];

/* The position just after "name": at or after `from`. */
static const char* member(const char* from, const char* name) {
  /* Room for a name of up to 61 characters, its two quotes and the terminator. */
  char key[64];
  const char* at;
  snprintf(key, sizeof key, "\"%s\"", name);
  /* A null `from` gives null, so lookups can be nested and a name missing at any level comes out
     as null at the end. This is a plain text search for the first match, not a parse: `from` only
     sets where the search starts. */
  at = from ? strstr(from, key) : NULL;
  if (at == NULL) return NULL;
  at += strlen(key);
  while (*at == ' ' || *at == ':') ++at;
  /* For the text "http": 8080 this points at the 8; for a text value it points at the opening
     quote. */
  return at;
}

/* Narrows the search step by step: the section, then "ports" after it, then the name after that.
   atoi stops at the comma or brace behind the number. A missing name gives 0, which the callers
   reject by asking for a port above 0. */
static int port_in(const char* section, const char* name) {
  const char* value = member(member(member(peers, section), "ports"), name);
  return value ? atoi(value) : 0;
}

/* A JSON text member of `section`, its escapes undone (the peers file's paths hold '\\'). */
static int text_in(const char* section, const char* name, char* out, size_t size) {
  const char* value = member(member(peers, section), name);
  size_t n = 0;
  if (value == NULL || *value != '"') return 0;
  /* Stopping at n + 1 == size keeps one byte for the terminator. */
  for (++value; *value && *value != '"' && n + 1 < size; ++value) {
    if (*value == '\\' && value[1] != '\0') ++value;
    out[n++] = *value;
  }
  out[n] = '\0';
  /* Only a text that reached its closing quote counts; one cut short by the buffer or by the end
     of the file gives 0. */
  return *value == '"';
}

static int read_peers(void) {
  const char* path = getenv("VQX_PEERS_FILE");
  FILE* file = path ? fopen(path, "rb") : NULL;
  size_t n;
  if (file == NULL) return 0;
  /* One byte is held back so that the terminator below fits even when the file fills the buffer;
     member() needs it, as strstr runs to the NUL. */
  n = fread(peers, 1, sizeof peers - 1, file);
  fclose(file);
  peers[n] = '\0';
  return n > 0;
}

/* ---- scripting the test service through its control port, with genericRestCall ---- */

static int control_port;

/* Shared by the encoder and the session check. The padding sign is not among the digits, so a
   padded text would fail that check. */
static const char kBase64Digits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Writes four characters for every started group of three bytes, then the terminator, without
   knowing the size of `out`: the caller must provide 4 * ceil(length / 3) + 1 bytes. Example: "ab"
   gives v = 0x616200, whose 6-bit groups are 24, 22 and 8, and the absent third byte becomes a
   padding sign: "YWI=". */
static void base64(const char* in, char* out) {
  const char* digits = kBase64Digits;
  size_t length = strlen(in), i;
  const unsigned char* p = (const unsigned char*)in;
  for (i = 0; i < length; i += 3) {
    /* Bytes past the end of the input count as zero bits in v; the length tests below turn their
       digits into padding. */
    unsigned v = (unsigned)p[i] << 16;
    if (i + 1 < length) v |= (unsigned)p[i + 1] << 8;
    if (i + 2 < length) v |= p[i + 2];
    *out++ = digits[(v >> 18) & 63];
    *out++ = digits[(v >> 12) & 63];
    *out++ = i + 1 < length ? digits[(v >> 6) & 63] : '=';
    *out++ = i + 2 < length ? digits[v & 63] : '=';
  }
  *out = '\0';
}

/* The service answers `path` (any method) with `status` and `body`, then with `second` if
 * given. */
static void script(const char* path, int status, const char* body, const char* second) {
  /* The Base64 buffers bound the input: path64 takes a path of up to 381 bytes, body64 and
     second64 a body of up to 3069 each. */
  static char request[16384], path64[512], body64[4096], second64[4096], url[128];
  const char* headers[] = {"Content-Type: application/json", NULL};
  char* answer = NULL;
  int32_t http = 0;
  int rc;
  base64(path, path64);
  base64(body, body64);
  /* Without a second answer the first body is sent again, so one script call can serve two
     requests to the same path. Base64 also spares the bodies any JSON escaping inside the request. */
  base64(second ? second : body, second64);
  snprintf(request, sizeof request,
           "{\"path_b64\":\"%s\",\"answers\":[{\"status\":%d,\"headers_b64\":[[\"%s\",\"%s\"]],"
           "\"body_b64\":\"%s\"},{\"status\":%d,\"body_b64\":\"%s\"}]}",
           path64, status, "Q29udGVudC1UeXBl", "YXBwbGljYXRpb24vanNvbg==", body64, status,
           second64);
  snprintf(url, sizeof url, "http://127.0.0.1:%d/script", control_port);
  /* The control request goes through the library under test, so genericRestCall and control_port
     must work before any scripted check can mean something. */
  rc = genericRestCall("POST", url, headers, request, &http, &answer);
  if (rc != VQX_OK || http != 200) {
    ++failures;
    printf("msvc caller: scripting %s: status %d, HTTP %d, %s\n", path, rc, (int)http,
           answer ? answer : "(no body)");
  }
  freeRestCallData(answer);
}

/* ---- the calls ---- */

static const char* const kCustomer = "customer-1";
static const char* const kDomain = "domain-1";
static const char* const kBearer = "Bearer msvc-token";
/* A token whose claims name the user: {"sub":"https:\/\/svc.test\/api\/users\/4711"} */
static const char* const kToken1 =
    "eyJhbGciOiJub25lIn0.eyJzdWIiOiJodHRwczpcL1wvc3ZjLnRlc3RcL2FwaVwvdXNlcnNcLzQ3MTEifQ.c2ln";
/* Has no claims part, unlike kToken1: check_auth expects a refresh to take over such a token too. */
static const char* const kToken2 = "second-access-token";

static void check_session_and_utilities(void) {
  char session[64];
  char* decoded = NULL;
  size_t i;
  getCurrentSessionId(session);
  /* 24 bytes make 8 groups of 3, hence 8 * 4 = 32 digits with no padding. */
  CHECK(strlen(session) == 32);
  /* Base64 of 24 random bytes. */
  for (i = 0; i < 32; ++i) CHECK(session[i] != '\0' && strchr(kBase64Digits, session[i]) != NULL);
  /* 32 zeros is the value main saw before initialisation, and they are valid Base64 digits, so the
     loop above would accept them. */
  CHECK(strspn(session, "0") != 32);

  /* The call returns the level it replaces: 0 at first, then 3 while the level goes back to 0. */
  CHECK(setDebugLevel(3) == 0);
  CHECK(setDebugLevel(0) == 3);

  CHECK(decodeEscapedURL("a%20b%2Fc%C3%A9", &decoded) == VQX_OK);
  CHECK(decoded != NULL && strcmp(decoded, "a b/c\xC3\xA9") == 0);
  freeRestCallData(decoded);
  freeRestCallData(NULL);

  CHECK(terminateCCApiServer() == VQX_OK); /* nothing of that name runs in this Wine prefix */
  destroyKerberosCache_test_code();
}

static void check_generic(int http_port) {
  char url[128];
  const char* headers[] = {"X-Caller: msvc", NULL};
  char* body = NULL;
  int32_t status = 0;
  snprintf(url, sizeof url, "http://127.0.0.1:%d/msvc/generic", http_port);
  script("/msvc/generic", 201, "{\"made\":true}", NULL);
  /* A 201 is reported as VQX_E_HTTP, yet the status and the body are still handed out, so the body
     has to be released on this error path as well. */
  CHECK(genericRestCall("GET", url, headers, NULL, &status, &body) == VQX_E_HTTP);
  CHECK(status == 201);
  CHECK(body != NULL && strcmp(body, "{\"made\":true}") == 0);
  freeRestCallData(body);
  /* Cleared so that the next check cannot look at the block just released if the call leaves the
     pointer alone. */
  body = NULL;
  CHECK(genericRestCall("PUT", url, headers, "{\"x\":1}", &status, &body) == VQX_E_HTTP);
  CHECK(body != NULL && strcmp(body, "{\"made\":true}") == 0);
  freeRestCallData(body);
}

/* The callback as an MSVC caller declares it: __cdecl, 64-bit counts on 32-bit hosts too. */
typedef struct {
  int calls;
  int64_t last_received, last_expected;
  int refuse;
} Progress;

static int VQX_CALL on_progress(void* context, int64_t received, int64_t expected) {
  Progress* progress = (Progress*)context;
  ++progress->calls;
  progress->last_received = received;
  progress->last_expected = expected;
  return progress->refuse;
}

static void check_progress(int http_port) {
  char url[128];
  const char* headers[] = {NULL};
  char* body = NULL;
  int32_t status = 0;
  Progress progress = {0, 0, 0, 0};
  snprintf(url, sizeof url, "http://127.0.0.1:%d/msvc/progress", http_port);
  script("/msvc/progress", 200, "{\"progress\":true}", NULL);
  CHECK(setProgressCallback(on_progress, &progress) == VQX_OK);
  CHECK(genericRestCall("GET", url, headers, NULL, &status, &body) == VQX_OK);
  CHECK(progress.calls > 0);
  CHECK(progress.last_received == 17 && progress.last_expected == 17);
  freeRestCallData(body);
  body = NULL;
  /* A refusal: a transfer failure, nothing written. */
  progress.refuse = 1;
  status = -7;
  CHECK(genericRestCall("GET", url, headers, NULL, &status, &body) == VQX_E_TRANSFER);
  CHECK(status == -7 && body == NULL);
  CHECK(setProgressCallback(NULL, NULL) == VQX_OK);
}

static void check_auth(const char* host) {
  static AuthContext context, restored;
  static char first[512], second[512], blob[1024];
  RestErrorInfo error;
  snprintf(first, sizeof first, "{\"access_token\":\"%s\",\"refresh_token\":\"refresh-1\"}",
           kToken1);
  snprintf(second, sizeof second, "{\"access_token\":\"%s\",\"refresh_token\":\"refresh-2\"}",
           kToken2);
  /* Sign-in and refresh share the path (the refresh token is in the query). */
  script("/auth/v1/authentication", 200, first, second);
  /* Only the user and the password go in; the tokens and expiry times checked below must come from
     the call. */
  memset(&context, 0, sizeof context);
  memset(&error, 0, sizeof error);
  strcpy(context.user, "alice@example.test");
  strcpy(context.password, "secret");
  CHECK(authenticate(host, kCustomer, kDomain, NULL, &context, &error) == VQX_OK);
  CHECK(strcmp(context.accessToken, kToken1) == 0);
  CHECK(strcmp(context.refreshTokenText, "refresh-1") == 0);
  CHECK(context.refreshExpiry >= context.accessExpiry && context.accessExpiry > 0);

  /* Works on the context that authenticate filled and gets the second scripted answer, so the two
     calls must stay in this order. */
  CHECK(refreshToken(host, kCustomer, kDomain, NULL, &context, &error) == VQX_OK);
  CHECK(strcmp(context.accessToken, kToken2) == 0);
  CHECK(strcmp(context.refreshTokenText, "refresh-2") == 0);

  /* A stored blob: the Base64 of the token document. */
  snprintf(second, sizeof second, "{\"access_token\":\"%s\",\"refresh_token_blob\":\"r-3\"}",
           kToken1);
  /* `second` is free for reuse, as script() has already sent its earlier text. It holds at most
     511 characters, which encode to at most 684, so blob is large enough. */
  base64(second, blob);
  CHECK(importAuthContext(blob, &restored) == VQX_OK);
  CHECK(strcmp(restored.accessToken, kToken1) == 0);
  CHECK(strcmp(restored.refreshTokenText, "r-3") == 0);
  CHECK(strcmp(restored.authBlob, blob) == 0);
  CHECK(strcmp(restored.userId, "4711") == 0); /* from the token's claims */
  CHECK(restored.refreshExpiry > restored.accessExpiry);
  /* A plain memset could be optimised away here, since nothing reads the structures afterwards. */
  SecureZeroMemory(&context, sizeof context);
  SecureZeroMemory(&restored, sizeof restored);
}

/* One scripted answer serves both settings calls. The first is checked for its basic fields and
   HTML header, the second for the further fields, including the file format turned from the text
   "2" into a number and the flags array joined with commas. */
static void check_settings(const char* host) {
  static ClientSettings settings;
  static ClientVersion version;
  RestErrorInfo error;
  memset(&error, 0, sizeof error);
  script("/r3_zul/v1/zul/core/clientSettings", 200,
         "{\"publicKey\":\"pk-1\",\"publicKeyId\":\"kid-1\",\"apiBaseUrl\":\"https://api.test/\","
         "\"authUrl\":\"https://auth.test/\",\"htmlHeader\":\"<b>head</b>\",\"fileFormat\":\"2\","
         "\"customerId\":\"c-9\",\"domainId\":\"d-9\",\"docviewBaseUrl\":\"https://view.test/\","
         "\"emailTemplate\":\"Dear {name}\",\"featureFlags\":[\"a\",\"b\",\"c\"]}",
         NULL);
  CHECK(getClientSettings(host, kCustomer, kDomain, kBearer, &settings, &error) == VQX_OK);
  CHECK(strcmp(settings.publicKey, "pk-1") == 0 &&
        strcmp(settings.authUrl, "https://auth.test/") == 0);
  CHECK(settings.htmlHeader != NULL && strcmp(settings.htmlHeader, "<b>head</b>") == 0);
  /* Must come before the next call, which fills the same structure and would overwrite the only
     pointer to this block. */
  freeRestCallData(settings.htmlHeader);

  CHECK(getClientSettingsWithVersion(host, kCustomer, kDomain, kBearer, 7, 1, 0, 1, &settings,
                                     &error) == VQX_OK);
  CHECK(settings.fileFormat == 2 && strcmp(settings.domainId, "d-9") == 0);
  CHECK(strcmp(settings.docviewBaseUrl, "https://view.test/") == 0);
  CHECK(settings.featureFlags != NULL && strcmp(settings.featureFlags, "a,b,c") == 0);
  CHECK(settings.emailTemplate != NULL && strcmp(settings.emailTemplate, "Dear {name}") == 0);
  freeRestCallData(settings.htmlHeader);
  freeRestCallData(settings.emailTemplate);
  freeRestCallData(settings.featureFlags);

  script("/auth/v1/clientDetails", 200,
         "{\"base_url\":\"https://base.test\",\"api_path\":\"/api\",\"uri_path\":\"/uri\","
         "\"zul_client_version\":\"9.8.7\",\"zul_client_download_url\":\"https://dl.test\"}",
         NULL);
  CHECK(getClientVersion(host, &version, &error) == VQX_OK);
  CHECK(strcmp(version.zul_client_version, "9.8.7") == 0);
  CHECK(strcmp(version.zul_client_download_url, "https://dl.test") == 0);
}

static void check_documents(const char* host) {
  static DocumentInfo document;
  static DocumentPermissions permissions;
  /* The list ends with NULL and its length is also given, as recipientCount; `ids` has no end mark
     and is passed with its count of 2. */
  const char* recipients[] = {"bob@example.test", NULL};
  const char* ids[] = {"doc-a", "doc-b"};
  UserCapabilitiesView view;
  RestErrorInfo error;
  /* The calling convention is spelled out because the pointer refers to a function in another
     module and must match it whatever this file's default is. */
  size_t(__cdecl * msvcrt_msize)(void*);

  memset(&error, 0, sizeof error);
  strcpy(document.docHeader, "header");
  strcpy(document.filename, "report.docx");
  strcpy(document.location, "C:\\Users\\alice");
  strcpy(document.uuid, "doc-a");
  strcpy(document.name, "Report");
  strcpy(document.clientVersion, "1.0");
  strcpy(document.os, "Windows");
  strcpy(document.osVersion, "10");
  strcpy(document.type, "desktop");
  strcpy(document.make, "caller");
  document.recipientCount = 1;
  document.recipients = recipients;

  script("/r3_zul/v1/zul/core/registerDocument", 204, "", NULL);
  CHECK(registerDocument(host, kCustomer, kDomain, kBearer, &document, &error) == VQX_OK);
  script("/r3_zul/v1/zul/core/registerDocument", 200, "{}", NULL);
  /* Registration expects 204: a 200 with a body is an error, and error.status then carries that
     200. */
  CHECK(registerDocument(host, kCustomer, kDomain, kBearer, &document, &error) == VQX_E_HTTP);
  CHECK(error.status == 200);

  script("/r3_zul/v1/zul/core/unlockDocument", 200,
         "{\"fek\":\"key-text\",\"appliedPermission\":{\"copyPaste\":true,\"print\":false,"
         "\"edit\":true,\"save\":true,\"saveAs\":false},"
         "\"offlinePolicy\":{\"allowOffline\":true,\"expiry\":3600}}",
         NULL);
  CHECK(unlockDocument(host, kCustomer, kDomain, kBearer, &document, &permissions, &error) ==
        VQX_OK);
  CHECK(strcmp(permissions.fek, "key-text") == 0 && permissions.expiry == 3600);
  CHECK(permissions.copyPaste == 1 && permissions.print == 0 && permissions.saveAs == 0);
  CHECK(permissions.allowOffline == 1);

  script("/r3_zul/v1/zul/core/getUserCapabilities", 200,
         "{\"generalCapabilities\":[\"canEncrypt\"],\"documentCapabilities\":["
         "{\"documentUUID\":\"doc-a\",\"capabilities\":[\"canDecrypt\",\"canEditAccess\"]},"
         "{\"documentUUID\":\"doc-b\",\"capabilities\":[\"canDecrypt\"]}]}",
         NULL);
  memset(&view, 0, sizeof view);
  /* The library fills the storage through its own type and the view reads the same bytes: entries
     run from `first` up to but not including `last`, while `end` marks the capacity. */
  CHECK(getUserCapabilities(host, kCustomer, kDomain, kBearer, 0, ids, 2, (UserCapabilities*)&view,
                            &error) == VQX_OK);
  CHECK(view.generalFlags == CAP_CAN_ENCRYPT);
  CHECK(view.first != NULL && view.last - view.first == 2 && view.end >= view.last);
  /* CHECK does not stop on failure, so the entries are touched only once both are known to exist. */
  if (view.first != NULL && view.last - view.first == 2) {
    CHECK(strcmp(view.first[0].documentUUID, "doc-a") == 0);
    /* Each capability name becomes one bit, and a document's bits are combined with OR. */
    CHECK(view.first[0].capabilities == (CAP_CAN_DECRYPT | CAP_CAN_EDIT_ACCESS));
    CHECK(strcmp(view.first[1].documentUUID, "doc-b") == 0);
    CHECK(view.first[1].capabilities == CAP_CAN_DECRYPT);
  }
  /* The release rule rests on the storage being a block of the DLL's C runtime: msvcrt's own
   * _msize knows it, with at least the capacity's bytes. */
  msvcrt_msize =
      (size_t(__cdecl*)(void*))(void*)GetProcAddress(GetModuleHandleA("msvcrt.dll"), "_msize");
  CHECK(msvcrt_msize != NULL);
  /* This program runs on ucrtbase, whose own _msize does not know blocks of msvcrt's heap; that is
     why the function is looked up by name in msvcrt.dll. */
  if (msvcrt_msize != NULL && view.first != NULL) {
    const size_t size = msvcrt_msize(view.first);
    /* _msize reports failure as (size_t)-1, which would pass the size comparison below as a huge
       number. */
    CHECK(size != (size_t)-1);
    CHECK(size >= (size_t)(view.end - view.first) * sizeof(DocumentCapability));
  }
  /* The entries are one block, so releasing `first` releases them all. */
  freeRestCallData((char*)view.first);
}

static void check_status_through_proxy(int http_port) {
  ProxySettings proxy;
  RestErrorInfo error;
  char host[64];
  const int proxy_port = port_in("lab", "basic");
  CHECK(proxy_port > 0);
  snprintf(host, sizeof host, "http://localhost:%d", http_port);
  /* Scripted before the proxy is set, so that the control request is not made under the proxy
     settings. */
  script("/r3_zul/status", 200, "{\"status\":\"up\"}", NULL);

  memset(&proxy, 0, sizeof proxy);
  proxy.flags = PROXY_ENABLED | PROXY_AUTH_BASIC;
  proxy.port = proxy_port;
  strcpy(proxy.host, "127.0.0.1");
  strcpy(proxy.user, "alice");
  /* The wrong password comes first: a 407 can only come from a proxy, whereas a success alone
     would not show that the request went through one. */
  strcpy(proxy.password, "not the password");
  CHECK(setProxySettings(&proxy) == VQX_OK);
  memset(&error, 0, sizeof error);
  CHECK(getQIXCloudRestAPIStatus(host, &error) == VQX_E_HTTP);
  CHECK(error.status == 407); /* squid refused: the request did go through it */

  /* The colon, the at sign and the percent sign have a meaning in URLs and in user:password pairs;
     the proxy accepts the login only if they arrive unchanged. */
  strcpy(proxy.password, "Basic pass:1@x%");
  CHECK(setProxySettings(&proxy) == VQX_OK);
  memset(&error, 0, sizeof error);
  CHECK(getQIXCloudRestAPIStatus(host, &error) == VQX_OK);
  CHECK(error.status == 0);
  SecureZeroMemory(&proxy, sizeof proxy);
  CHECK(setProxySettings(NULL) == VQX_OK);
}

int main(void) {
  char session[64], ca_file[1024], host[64];
  int https_port, http_port;
  getCurrentSessionId(session);
  CHECK(strcmp(session, "00000000000000000000000000000000") == 0);
  if (!read_peers()) {
    printf("msvc caller: no peers file (VQX_PEERS_FILE): run it through scripts/wine-run.sh\n");
    return 2;
  }
  https_port = port_in("service", "https");
  http_port = port_in("service", "http");
  control_port = port_in("service", "control");
  CHECK(https_port > 0 && http_port > 0 && control_port > 0);
  CHECK(text_in("service", "ca_file", ca_file, sizeof ca_file));

  if (initZULRestClient() != VQX_OK) return 3;
  /* A Windows path for the CA file; token answers read directly (no Base64 blob). */
  CHECK(setConfiguration(ca_file, NULL, NULL, NULL, CONFIG_DIRECT_AUTH) == VQX_OK);
  snprintf(host, sizeof host, "localhost:%d", https_port); /* no scheme: HTTPS */

  check_session_and_utilities();
  check_generic(http_port);
  check_progress(http_port);
  check_auth(host);
  check_settings(host);
  check_documents(host);
  check_status_through_proxy(http_port);
  deinitZULRestClient();

  printf("msvc caller: %s\n", failures == 0 ? "every export answered as expected" : "FAILED");
  return failures == 0 ? 0 : 1;
}
