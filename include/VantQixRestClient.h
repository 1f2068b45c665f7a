/*
 * VantQixRestClient: REST client of the document-protection service, plain C interface.
 *
 * This is the library's one public header. It is valid C99 and C++17. Every record that
 * crosses the boundary keeps its field order and widths: callers compiled against an older
 * copy of this header must keep working, so never reorder or resize a field.
 *
 * Conventions
 * - Every function returns an int status: VQX_OK (0) or one of the negative VQX_E_* codes
 *   below, except deinitZULRestClient, getCurrentSessionId, destroyKerberosCache_test_code
 *   and freeRestCallData, which report nothing.
 * - Argument order of the request functions: host, then the customer id, domain id and
 *   authorization text where the call sends them, then the call's own inputs, then its
 *   output record, then the RestErrorInfo last.
 * - A host that starts with "http://" or "https://" (any case) is used as a URL as it
 *   stands; any other host gets "https://" in front ("httpsvc.example:8443" too), except
 *   one holding "://" after another scheme ("ftp://...", "file://..."): VQX_E_INVALID_ARG,
 *   with nothing sent and no name looked up.
 * - Every request function ends within its 15-second limit, counted from the moment it
 *   starts its request, whatever the peer or a proxy does (a repeat a proxy asks for
 *   included).
 * - A null required pointer or an empty required text gives VQX_E_INVALID_ARG before any
 *   network traffic. A text that goes into a request header (customer id, domain id,
 *   authorization, header lines of genericRestCall) and holds CR or LF is refused the same
 *   way: it would inject header lines.
 * - Callers allocate every record. Output records are written only on the success path;
 *   the RestErrorInfo only when the request did not end with the expected HTTP status.
 * - Text blocks the library allocates for the caller (decodeEscapedURL, the heap texts of
 *   ClientSettings, the body of genericRestCall) come from the library's C runtime's malloc;
 *   release them with freeRestCallData, or with free only from the same C runtime. Do not
 *   mix allocators. On Windows the DLL uses msvcrt.dll, while a program built with MSVC
 *   (or against the Universal CRT) has a C runtime of its own: such a caller must release
 *   every block with freeRestCallData and never with its own free.
 * - No C++ exception ever leaves a function of this header. Exhausted memory inside a call
 *   becomes VQX_E_NO_MEMORY; a libcurl easy handle that cannot be created becomes
 *   VQX_E_TRANSFER with the error record untouched.
 * - Thread safety: call setConfiguration and setDebugLevel before requests run, and
 *   initZULRestClient / deinitZULRestClient once each from one thread while nothing else
 *   runs in the library. Requests, setProxySettings and setProgressCallback (which sets the
 *   calling thread's own callback) may run on any number of threads.
 */
#ifndef VANTQIX_REST_CLIENT_H
#define VANTQIX_REST_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VQX_CALL __cdecl
#if defined(VQX_BUILDING_LIBRARY)
#define VQX_API __declspec(dllexport)
#elif defined(VQX_STATIC)
#define VQX_API
#else
#define VQX_API __declspec(dllimport)
#endif
#else
#define VQX_CALL
#define VQX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#include <vector>
extern "C" {
#endif

/* The version of this header and of the library built with it. These three numbers are the
 * one place the version is written: the build reads them into project(VERSION), so the
 * shared library's version and SONAME, the CMake and pkg-config packages and the tools all
 * carry them. Compare VQX_VERSION_NUMBER at compile time (10200 for 1.2.0). */
#define VQX_VERSION_MAJOR 1
#define VQX_VERSION_MINOR 2
#define VQX_VERSION_PATCH 0
#define VQX_VERSION_NUMBER (VQX_VERSION_MAJOR * 10000 + VQX_VERSION_MINOR * 100 + VQX_VERSION_PATCH)
#define VQX_VERSION_STRINGIFY_(x) #x
#define VQX_VERSION_STRINGIFY(x) VQX_VERSION_STRINGIFY_(x)
#define VQX_VERSION_STRING                 \
  VQX_VERSION_STRINGIFY(VQX_VERSION_MAJOR) \
  "." VQX_VERSION_STRINGIFY(VQX_VERSION_MINOR) "." VQX_VERSION_STRINGIFY(VQX_VERSION_PATCH)

/* One-byte flag: 0 is false, any other value true. The library writes only 0 or 1. */
typedef unsigned char VqxFlag;

/* ---------------------------------------------------------------------------------------
 * Status codes
 * ------------------------------------------------------------------------------------- */
#define VQX_OK 0
/* No HTTP answer arrived: the libcurl code is in RestErrorInfo.status, its text in
 * RestErrorInfo.message. Also: an HTTP 200 answer whose body has the wrong shape for the
 * call (see VQX_E_BAD_ANSWER), and a libcurl handle that could not be created. */
#define VQX_E_TRANSFER (-100)
/* An HTTP answer arrived, but not with the status the call expects. */
#define VQX_E_HTTP (-101)
/* Invalid argument: a required pointer is null, a required text empty or a value out of
 * range, or a header text holds CR or LF. Nothing was sent and nothing written. */
#define VQX_E_INVALID_ARG (-102)
/* decodeEscapedURL: libcurl could not decode the text. */
#define VQX_E_UNESCAPE (-104)
/* setProxySettings: the flags ask for a proxy mode the library does not offer (0x002). */
#define VQX_E_PROXY_MODE (-1000)
/* setProxySettings: the random source failed, so the password could not be masked; the
 * record is refused rather than kept in clear. */
#define VQX_E_RANDOM (-1001)
/* Two meanings, told apart by the call that returns it:
 * - getClientSettings, getClientSettingsWithVersion: no block could be allocated for
 *   htmlHeader; htmlHeader is null and the call says which other fields it filled.
 * - authenticate, refreshToken, importAuthContext: a text the reader was to copy into a
 *   field of the context was a null pointer; the context is partly filled as the call
 *   describes for a failed reading.
 * No other export returns it. */
#define VQX_E_NULL_TEXT (-20102)
/* A Base64 text could not be decoded. */
#define VQX_E_BASE64 (-20104)
/* A text was longer than the field it had to go into; the field holds the cut text unless
 * the call says it clears the record. */
#define VQX_E_TOO_LONG (-30010)
/* Memory could not be obtained. */
#define VQX_E_NO_MEMORY (-30012)
/* A Base64 text decodes to nothing. */
#define VQX_E_EMPTY_BLOB (-30031)
/* An HTTP 200 answer that cannot be read as the call expects: JSON that is not an object,
 * a JSON document cut short (whatever blanks, byte order mark or comments stand before it),
 * an object that names a member twice, or a member of the wrong type (an array where a text
 * is read, a permission given as a string, ...). The call returns this status through the C
 * interface with no block left allocated and the RestErrorInfo untouched. It has the value of
 * VQX_E_TRANSFER, which getUserCapabilities has always used for an unusable capability list. */
#define VQX_E_BAD_ANSWER VQX_E_TRANSFER
/* initZULRestClient returns the negated libcurl code (-1 to -99) when libcurl's global
 * initialisation fails. */

/* ---------------------------------------------------------------------------------------
 * Answer size
 * ------------------------------------------------------------------------------------- */
/* The longest answer body any call takes in (4 MiB). Past it the transfer ends at once,
 * whether the answer announced its length or not, and the call returns VQX_E_TRANSFER with
 * RestErrorInfo.status 63 (libcurl's CURLE_FILESIZE_EXCEEDED) and libcurl's text "Maximum file
 * size exceeded" in RestErrorInfo.message; an HTTP error answer past the cap too, since its
 * transfer did not complete. The figure bounds the cost of reading an answer: JsonCpp's tree
 * takes about 48 bytes per byte of a wide array, so a capped answer costs at most about
 * 200 MB to parse, under 256 MB; the service's own answers are a few kilobytes. */
#define VQX_MAX_ANSWER_BYTES (4 * 1024 * 1024)
/* genericRestCall parses nothing: its answer costs the body and the caller's copy of it, so it
 * may be longer (64 MiB; at most 128 MiB held at once). Past it the call returns
 * VQX_E_TRANSFER and writes nothing. */
#define VQX_MAX_GENERIC_ANSWER_BYTES (64 * 1024 * 1024)

/* ---------------------------------------------------------------------------------------
 * Flag constants
 * ------------------------------------------------------------------------------------- */
/* setConfiguration flag word */
#define CONFIG_DIRECT_AUTH 0x1   /* token answers are read directly, e-mail user key */
#define CONFIG_NO_TLS_VERIFY 0x2 /* do not verify the server's certificate or name */
/* Trust the system's certificates besides the CA file, for the service and an https:// proxy
 * alike. Windows: the current user's ROOT store (which includes the machine's and group
 * policy's) as roots, its CA store as intermediate authorities, and nothing its Disallowed
 * store holds. Elsewhere: OpenSSL's default file and folder (SSL_CERT_FILE and SSL_CERT_DIR
 * apply). With it, a CA file that does not exist (the default "cacert.pem" included) means
 * the system's certificates alone. Read at the first request and shared by every request;
 * read again at the next setConfiguration or once a minute has passed. No effect with
 * CONFIG_NO_TLS_VERIFY. */
#define CONFIG_SYSTEM_TRUST 0x4
/* When no proxy is in force from setProxySettings, each request goes through the proxy the
 * system names for its URL, or direct when it names none or bypasses the host. Linux and other
 * POSIX systems: the environment variables as libcurl reads them (https_proxy or HTTPS_PROXY
 * for https URLs, http_proxy for http URLs, then all_proxy or ALL_PROXY; no_proxy or NO_PROXY
 * for the hosts that go direct: "*", names with the names below them, addresses). The proxy is
 * reached with the signed-in user's own credentials (Negotiate through the Kerberos ticket
 * cache, NTLM), never Basic; a refusal is reported as for setProxySettings (status 67 with the
 * schemes offered and the realm). A variable that names an unusable proxy (a port out of
 * range, an unknown scheme, a user or password in it) fails the call with VQX_E_TRANSFER,
 * status 5 and the reason, instead of going direct. Windows: the user's Internet settings
 * through WinHTTP: automatic detection when it is on, else the configuration (PAC) script, else
 * the fixed proxy list ("host:port", or "http=...;https=..." per scheme; no port means 80) with
 * its bypass list ("*" wildcards, "<local>"); the environment is not read there. A script's
 * answer is kept per host for 5 minutes; a script that fails to load or run, or names an
 * unusable proxy, fails the call with status 5 and the reason; one that gives no answer within
 * the call's limit fails it with status 28. Scripts run on worker threads of the library's own
 * (one per script, at most four; README). */
#define CONFIG_SYSTEM_PROXY 0x8

/* ProxySettings.flags; the scheme values 0x20, 0x40 and 0x80 are also the bits of
 * ApiError.code that name the schemes a proxy offered when it refused authentication. */
#define PROXY_ENABLED 0x001
#define PROXY_AUTH_NONE 0x010
#define PROXY_AUTH_BASIC 0x020
#define PROXY_AUTH_NTLM 0x040
#define PROXY_AUTH_NEGOTIATE 0x080
#define PROXY_AUTH_ANY 0x100

/* UserCapabilities.generalFlags */
#define CAP_CAN_ENCRYPT 0x1
/* DocumentCapability.capabilities */
#define CAP_CAN_EDIT_ACCESS 0x1
#define CAP_CAN_DECRYPT 0x2

/* ---------------------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------------------- */

/* The service's JSON error body, or the details of a refused proxy authentication. */
typedef struct ApiError {
  int32_t code;                /* "code" of the error body, -1 if absent; after a refused
                                  proxy authentication: the offered scheme bits */
  char message[1024];          /* "message", at most 1022 characters; or the Basic realm */
  int32_t status;              /* "status", -1 if absent; 407 after a refused proxy auth */
  char developerMessage[1024]; /* "developers_message", else "developer_message" */
} ApiError;

/* The caller's error record, passed last to every request function. Never cleared as a
 * whole: fields a failure path does not write keep what the caller left in them. */
typedef struct RestErrorInfo {
  int32_t status;     /* HTTP status, or the libcurl code when no HTTP answer came */
  char message[1024]; /* the answer body, the libcurl error text or the proxy's status
                         line; at most 1022 characters */
  char requestId[64]; /* "x-tolm-session-id" of the failed request (HTTP errors only) */
  ApiError apiError;
} RestErrorInfo;

/* The proxy for all of the library's traffic (setProxySettings). */
typedef struct ProxySettings {
  int32_t flags;      /* PROXY_* bits: exactly one PROXY_AUTH_* scheme */
  int32_t port;       /* 1 to 65535 */
  char host[255];     /* not empty, terminated within the field; libcurl's proxy syntax */
  char user[255];     /* may be empty; required for Basic and NTLM */
  char password[255]; /* may be empty; required for Basic and NTLM */
} ProxySettings;

/* The signed-in user's tokens. The caller stores authBlob and restores the context from it
 * with importAuthContext. Times are seconds since 1970 (UTC). */
typedef struct AuthContext {
  char version[128];           /* "version" of the token document, at most 126 chars */
  char user[128];              /* input of authenticate */
  char password[128];          /* input of authenticate */
  char accessToken[2048];      /* at most 2046 characters */
  char refreshTokenText[2048]; /* at most 2046 characters */
  char authBlob[4096];         /* the blob (or the direct token answer), at most 4095 */
  int64_t accessExpiry;
  int64_t refreshExpiry;
  int64_t tokenExpiry;
  int64_t creationTime;
  char userId[2048]; /* the user id found in the access token */
} AuthContext;

/* Client settings. The three pointers are heap texts (malloc) that pass to the caller on
 * success; release each non-null one with freeRestCallData or free before the record is
 * passed again (a 200 answer clears the record and never frees what it finds in it). */
typedef struct ClientSettings {
  char* htmlHeader;          /* the three pointers: 4 bytes on 32-bit systems, 8 on 64-bit */
  char publicKey[1024];      /* at most 1022 characters */
  char publicKeyId[128];     /* at most 126 characters */
  char apiBaseUrl[1024];     /* at most 1022 characters */
  char authUrl[1024];        /* at most 1022 characters */
  int32_t fileFormat;        /* 1 or 2 */
  char* emailTemplate;       /* getClientSettingsWithVersion only */
  char customerId[128];      /* getClientSettingsWithVersion only; at most 127 chars */
  char domainId[128];        /* getClientSettingsWithVersion only; at most 127 chars */
  char docviewBaseUrl[1024]; /* getClientSettingsWithVersion only; at most 1022 chars */
  char* featureFlags;        /* getClientSettingsWithVersion only; "a,b,c" or null */
} ClientSettings;

/* Client details of the service. Each field holds at most 1022 characters. */
typedef struct ClientVersion {
  char base_url[1024];
  char api_path[1024];
  char uri_path[1024];
  char zul_client_download_url[1024];
  char zul_client_version[1024];
} ClientVersion;

/* A protected document and the device, read only by the library. Texts must end within
 * their field. The ten texts from docHeader to make (except managed) must not be empty. */
typedef struct DocumentInfo {
  char docHeader[4096];
  char filename[256];
  char location[128];
  char uuid[128];
  char name[256];
  VqxFlag managed;
  char clientVersion[128];
  char os[128];
  char osVersion[128];
  char type[128];
  char make[128];
  char clientPublicKey[1024];   /* optional */
  char ownerEmailAddress[4096]; /* optional */
  char refId[4096];             /* optional */
  char subject[4096];           /* optional */
  int32_t recipientCount;       /* entries in recipients; a positive count needs the array */
  const char** recipients;      /* caller-owned texts; null entries are skipped; 4 bytes on
                                   32-bit systems, 8 on 64-bit */
  char documentType[4096];      /* optional */
  char date[80];                /* optional */
  VqxFlag editAccess;           /* registerDocument: ask for the edit-access intent */
} DocumentInfo;

/* What the service grants the user on an unlocked document. */
typedef struct DocumentPermissions {
  VqxFlag copyPaste;
  VqxFlag print;
  VqxFlag edit;
  VqxFlag save;
  VqxFlag saveAs;
  VqxFlag allowOffline;
  int32_t expiry; /* as the service sends it; no unit */
  char fek[1024]; /* key text, at most 1023 characters */
} DocumentPermissions;

/* One document entry of a capability answer. */
typedef struct DocumentCapability {
  char documentUUID[128]; /* at most 126 characters; longer texts are cut silently */
  int32_t capabilities;   /* CAP_CAN_EDIT_ACCESS | CAP_CAN_DECRYPT */
} DocumentCapability;

#ifdef __cplusplus
/* The capability answer. It holds a std::vector, so it is visible to C++ callers only, and
 * caller and library must share one C++ runtime (the same standard library and allocator):
 * the library empties and appends to the vector, the caller's code releases it. Pass a
 * record whose vector is empty. On Windows that is a caller built with mingw-w64 g++
 * (libstdc++ on msvcrt.dll, like the DLL). Every other caller (C, MSVC, clang-cl) uses
 * UserCapabilitiesView below instead; an MSVC or clang-cl C++ caller must not declare a
 * UserCapabilities at all: its std::vector would be the caller's own (another layout in debug
 * builds, another allocator), and its destructor would hand the DLL's block to the caller's
 * heap. */
struct UserCapabilities {
  int32_t generalFlags; /* CAP_CAN_ENCRYPT */
  std::vector<DocumentCapability> documentCapabilities;
};
#else
typedef struct UserCapabilities UserCapabilities;
#endif

/* The capability answer for callers that do not share the library's C++ runtime: C, and on
 * Windows MSVC and clang-cl (C or C++). It is the layout of UserCapabilities as the library
 * is built (libstdc++'s std::vector is three pointers: the first element, one past the last,
 * the end of the storage): 32 bytes on 64-bit systems, the pointers from offset 8; 16 bytes
 * on 32-bit systems, the pointers from offset 4.
 * - Zero the view and pass it as (UserCapabilities*)&view.
 * - The answer's entries are view.first[0] up to view.last[-1] (none when first == last).
 * - Release the entries with freeRestCallData((char*)view.first) before the view is passed
 *   again or dropped; null is ignored. The library's operator new is its C++ runtime's own,
 *   which takes the block from the C runtime's malloc (the library replaces neither, and
 *   DocumentCapability is not over-aligned), so freeRestCallData is the matching release; the
 *   Windows build's tests check all three.
 * Never hand the storage to the caller's own free or realloc, nor use it after releasing it. */
typedef struct UserCapabilitiesView {
  int32_t generalFlags; /* CAP_CAN_ENCRYPT */
  DocumentCapability* first;
  DocumentCapability* last;
  DocumentCapability* end;
} UserCapabilitiesView;

/* ---------------------------------------------------------------------------------------
 * Library state and configuration
 * ------------------------------------------------------------------------------------- */

/* Draws the library session id and initialises libcurl (the proxy lock needs no setting
 * up: it exists from load time). Returns VQX_OK, or the negated libcurl code (-1 to -99)
 * when libcurl's global initialisation fails; the session id stays in place then. When the
 * random source keeps failing, the previous session id stays and the call still returns
 * VQX_OK (requests then carry that id too). At debug level 7 it writes a line to standard
 * error when another component initialised libcurl first (libcurl's buffers are then not
 * wiped). Call once. */
VQX_API int VQX_CALL initZULRestClient(void);

/* Wipes the proxy settings and cleans up libcurl; the proxy lock stays, so a later
 * initZULRestClient finds it. Reports nothing. Paths, flags and the debug level keep their
 * values. */
VQX_API void VQX_CALL deinitZULRestClient(void);

/* Replaces each of the four paths whose pointer is non-null and whose text is not empty
 * (defaults: "cacert.pem", "/r3_zul/v1/zul/core/", "/auth/v1/authentication",
 * "/auth/v1/authentication?refresh_token="), and stores the whole flag word (CONFIG_*).
 * A text longer than 1023 characters is refused and the old value kept. The CA file (PEM) is
 * read at the first request after it is named and again only when another file is named or
 * the file changes on disk; TLS sessions of earlier requests are resumed for at most an hour,
 * never across a change of CA file, flags or proxy settings. Returns VQX_OK. */
VQX_API int VQX_CALL setConfiguration(const char* caFilePath, const char* apiBasePath,
                                      const char* authPath, const char* refreshPath, int flags);

/* Stores the debug level and returns the one in force before. Level 7 makes every request
 * started afterwards write libcurl's trace to standard error, on HTTP/1.1 and HTTP/2, with
 * the refresh token masked wherever the refresh path puts it (query or path), and the value
 * of every header and query parameter whose name holds "auth", "token", "key", "secret",
 * "password", "signature" or "cookie" in any case ("Authorization", "Proxy-Authorization",
 * "Cookie", "Set-Cookie", a generic call's "X-Api-Key" ...; blanks before a header's colon
 * and its folded lines included; the challenges "WWW-Authenticate" and "Proxy-Authenticate"
 * stay readable). A generic call's path is written as given. Bodies are never written. */
VQX_API int VQX_CALL setDebugLevel(int level);

/* Copies the library session id (32 characters and the terminator) into a buffer of at
 * least 64 bytes. Before initZULRestClient it is 32 zeros. A null buffer is ignored. */
VQX_API void VQX_CALL getCurrentSessionId(char* buffer);

/* ---------------------------------------------------------------------------------------
 * Service status and utilities
 * ------------------------------------------------------------------------------------- */

/* One unauthenticated GET of the status path. Returns VQX_OK for HTTP 200, VQX_E_HTTP for
 * any other status (error record: status, body, parsed error body; requestId untouched),
 * VQX_E_TRANSFER without an HTTP answer (error record: libcurl code and text),
 * VQX_E_INVALID_ARG for a null pointer or an empty host. */
VQX_API int VQX_CALL getQIXCloudRestAPIStatus(const char* host, RestErrorInfo* errorInfo);

/* Percent-decodes text into a new malloc'ed block stored in *result (released by the
 * caller with freeRestCallData or free). The result ends at the first decoded NUL byte.
 * Returns VQX_OK, VQX_E_INVALID_ARG (null pointer, empty text; nothing written),
 * VQX_E_TRANSFER (no libcurl handle), VQX_E_UNESCAPE (libcurl could not decode),
 * VQX_E_NO_MEMORY (the block could not be allocated; *result is set to null). */
VQX_API int VQX_CALL decodeEscapedURL(const char* text, char** result);

/* Stops every running process whose executable name is "ccapiserver.exe" (any case).
 * Always returns VQX_OK. */
VQX_API int VQX_CALL terminateCCApiServer(void);

/* Does nothing; kept for callers that link against it. */
VQX_API void VQX_CALL destroyKerberosCache_test_code(void);

/* ---------------------------------------------------------------------------------------
 * Proxy
 * ------------------------------------------------------------------------------------- */

/* Sets the proxy for all later requests. A null record or flags 0 switch the proxy off.
 * Returns VQX_OK, VQX_E_INVALID_ARG (port outside 1..65535, flags outside 1..511, not
 * exactly one scheme, Basic or NTLM without user or password, empty host, a text not
 * terminated within its field), VQX_E_PROXY_MODE (flag 0x002) or VQX_E_RANDOM (a password
 * to mask and the random source failed). A refused record leaves the settings in force
 * unchanged. Credentials are kept masked in memory. */
VQX_API int VQX_CALL setProxySettings(const ProxySettings* settings);

/* ---------------------------------------------------------------------------------------
 * Authentication
 * ------------------------------------------------------------------------------------- */

/* Signs context->user in with context->password (both non-empty and terminated within their
 * fields) and reads the token answer into the context. `reserved` is not read. The request is
 * a POST of {"password":...,"user":...} to the authentication path; with CONFIG_DIRECT_AUTH a
 * user name that looks like an e-mail address goes under "email" instead of "user". Both texts
 * go out as their bytes (bytes of 0x80 and above unchanged), with only JSON's own escapes.
 * Answer HTTP 200: usually its member "zul_auth_blob" is stored in authBlob and read as by
 * importAuthContext; with CONFIG_DIRECT_AUTH the whole answer (at most 4095 characters) is
 * stored in authBlob and its "access_token" and "refresh_token" are read, the times set
 * from the current time.
 * Returns VQX_OK; VQX_E_HTTP (another HTTP status: error record filled with the status,
 * body, requestId and the service's error fields); VQX_E_TRANSFER (no HTTP answer: libcurl
 * code and text in the error record); VQX_E_INVALID_ARG (argument check, nothing sent; or
 * the answer lacks "zul_auth_blob" or a token); VQX_E_TOO_LONG (the blob or a token is
 * longer than its field); VQX_E_BAD_ANSWER (the answer or the token document is not an
 * object or is nested deeper than the JSON reader allows, or a member has the wrong type,
 * e.g. a "zul_auth_blob" that is a number or an "access_token" that is an object);
 * VQX_E_NULL_TEXT, VQX_E_BASE64, VQX_E_NO_MEMORY, VQX_E_EMPTY_BLOB from reading the blob
 * (VQX_E_BASE64: "zul_auth_blob" is not Base64). After a failed reading the context is partly
 * filled and the error record untouched; after an HTTP or transfer failure the context
 * keeps its content. The password and tokens never appear in the debug trace. */
VQX_API int VQX_CALL authenticate(const char* host, const char* customerId, const char* domainId,
                                  void* reserved, AuthContext* context, RestErrorInfo* errorInfo);

/* Restores the tokens from context->authBlob the way importAuthContext reads it (a Base64
 * blob, or the plain token answer that a CONFIG_DIRECT_AUTH sign-in stores), without
 * zeroing the context, then renews them: a POST of "{}" to the refresh path followed by
 * the percent-encoded refresh token, with "Authorization" carrying the access token as it
 * is. The answer is read as by authenticate in the flavour in force. Statuses as
 * authenticate; an empty authBlob gives VQX_E_INVALID_ARG, and a failed restoring returns
 * its status, both before anything is sent. */
VQX_API int VQX_CALL refreshToken(const char* host, const char* customerId, const char* domainId,
                                  void* reserved, AuthContext* context, RestErrorInfo* errorInfo);

/* Rebuilds a context from a stored text: the whole context is zeroed, at most 4095
 * characters of the text are kept in authBlob and read as a Base64 blob of the token
 * document ("version", "access_token", "refresh_token_blob", "creation_time", "access_ttl"
 * default 86400, "refresh_ttl" default 1728000, "expires_in" default the refresh expiry).
 * A text that is not Base64 is read as a plain token answer ("access_token",
 * "refresh_token"; the times are set from the current time). The user id is taken from the
 * access token. Returns VQX_OK; VQX_E_INVALID_ARG (null pointer or empty text: the context is
 * untouched; a null token, a token absent from a plain answer); VQX_E_TOO_LONG (a text
 * longer than its field: it holds the cut text); VQX_E_NULL_TEXT; VQX_E_NO_MEMORY;
 * VQX_E_EMPTY_BLOB (the text decodes to nothing, e.g. one shorter than four characters);
 * VQX_E_BAD_ANSWER (the document is not an object or is nested too deep, a member of the
 * wrong type, a time beyond 64 bits). On failure the fields before the failing one are
 * written, the rest stay zero. */
VQX_API int VQX_CALL importAuthContext(const char* storedText, AuthContext* context);

/* ---------------------------------------------------------------------------------------
 * Client settings and version
 * ------------------------------------------------------------------------------------- */

/* GET of apiBasePath + "clientSettings" with the standard headers. The record is written only
 * after an HTTP 200 answer: first cleared whole (pointers found in it are overwritten, never
 * freed: release an earlier result's texts before passing the record again), fileFormat set to
 * 1, then publicKey, publicKeyId, apiBaseUrl, authUrl and htmlHeader filled. Members read as
 * text may be numbers or booleans (12345 gives "12345", true "true", null the empty text).
 * Returns
 *   VQX_OK            htmlHeader is a malloc'ed text that the caller releases
 *                     (freeRestCallData or free); the error record is not written.
 *   VQX_E_INVALID_ARG a null pointer or empty text, or CR/LF in a header text: nothing sent.
 *   VQX_E_HTTP        any other HTTP status, 201 and 204 included; VQX_E_TRANSFER: no HTTP
 *                     answer. Both fill the error record and leave the settings untouched.
 *   VQX_E_TOO_LONG    a text did not fit: its field holds the cut text, the later fields are
 *                     zero, htmlHeader is null.
 *   VQX_E_NULL_TEXT   no block for htmlHeader: it is null, the four texts are filled.
 *   VQX_E_BAD_ANSWER  HTTP 200 of the wrong shape (JSON that is not an object, an array or
 *                     object where a text is read, htmlHeader present but not a string): the
 *                     record all zero, nothing allocated, the error record untouched. Its value
 *                     is that of VQX_E_TRANSFER; a caller that zeroes the error record before
 *                     the call tells them apart by its status field staying 0.
 *   VQX_E_NO_MEMORY   memory ran out; no block of this call is left allocated. */
VQX_API int VQX_CALL getClientSettings(const char* host, const char* customerId,
                                       const char* domainId, const char* authorization,
                                       ClientSettings* settings, RestErrorInfo* errorInfo);

/* GET of "/r3_zul/v1/zul/core/clientSettings?v=<version>&email=<true|false>&agentless=<1|0>"
 * with "&versionOverride=true" added when asked for; this path is fixed and does not follow
 * apiBasePath. Fills every field of the record, as getClientSettings does and also customerId
 * and domainId (cut to 127 characters without notice), fileFormat (2 when the member is the
 * text "2", else 1), docviewBaseUrl, emailTemplate (malloc'ed; the empty text when absent,
 * null when no block could be had) and featureFlags (the strings of the array joined by commas,
 * "a,b,c", malloc'ed; null for an empty array, a non-array or no block). The caller releases
 * each non-null heap text with freeRestCallData or free.
 * Returns the statuses of getClientSettings, with these differences: VQX_E_TOO_LONG for
 * docviewBaseUrl and VQX_E_NULL_TEXT (no block for htmlHeader) leave the record all zero with
 * nothing allocated; VQX_E_BAD_ANSWER also covers htmlHeader, fileFormat or emailTemplate
 * present but not a string and a featureFlags element that is not a string, and leaves the
 * record all zero with nothing allocated. */
VQX_API int VQX_CALL getClientSettingsWithVersion(const char* host, const char* customerId,
                                                  const char* domainId, const char* authorization,
                                                  int32_t version, VqxFlag email, VqxFlag agentless,
                                                  VqxFlag versionOverride, ClientSettings* settings,
                                                  RestErrorInfo* errorInfo);

/* GET of "/auth/v1/clientDetails" whose one header of its own is a fresh "x-tolm-session-id"
 * (no credentials: it works before sign-in). On HTTP 200 reads base_url, api_path, uri_path,
 * zul_client_version and zul_client_download_url, in this order; the record is not cleared.
 * Returns VQX_OK, VQX_E_INVALID_ARG (null pointer, empty host), VQX_E_HTTP and VQX_E_TRANSFER
 * (error record filled, version record untouched), VQX_E_TOO_LONG (a text longer than 1022
 * characters: its field holds the cut text, the fields read after it keep what the caller left
 * in them), VQX_E_BAD_ANSWER (wrong shape: the version and error records untouched). */
VQX_API int VQX_CALL getClientVersion(const char* host, ClientVersion* version,
                                      RestErrorInfo* errorInfo);

/* ---------------------------------------------------------------------------------------
 * Documents and capabilities
 * ------------------------------------------------------------------------------------- */

/* POST of the document JSON (compact, members in name order, texts byte for byte, a final
 * line feed) to apiBasePath + "registerDocument", with "?intent=editAccess" when
 * document->editAccess is non-zero. Success is HTTP 204 only. Returns
 * - VQX_OK: HTTP 204; nothing written.
 * - VQX_E_HTTP: any other status, 200 included; errorInfo gets the status, the body, the
 *   request's "x-tolm-session-id" (requestId) and the parsed error body.
 * - VQX_E_TRANSFER: no HTTP answer; errorInfo gets the libcurl code and text.
 * - VQX_E_INVALID_ARG: a null pointer, an empty host, customer, domain or authorization text,
 *   one of the ten required document texts empty, a positive recipientCount with null
 *   recipients, or CR/LF in a header text; nothing sent or written.
 * The document is only read. */
VQX_API int VQX_CALL registerDocument(const char* host, const char* customerId,
                                      const char* domainId, const char* authorization,
                                      const DocumentInfo* document, RestErrorInfo* errorInfo);

/* POST of the same document JSON to apiBasePath + "unlockDocument" (editAccess is not
 * used). On HTTP 200 the answer fills the permissions in the order fek, copyPaste, print,
 * edit, save, saveAs, allowOffline, expiry. Missing members read as "", 0 and 0; a number is
 * a true flag when not zero, a real expiry is cut toward zero; a body that is not JSON reads
 * as an empty one. Returns
 * - VQX_OK: HTTP 200; every field written.
 * - VQX_E_TOO_LONG: the key text is longer than 1023 characters; fek holds its first 1023,
 *   nothing else written.
 * - VQX_E_BAD_ANSWER: HTTP 200 with a value of the wrong type (a top level that is not an
 *   object, fek an array or object, a flag given as a text, array or object, expiry not an
 *   int32 number, appliedPermission or offlinePolicy not an object); the fields before it
 *   are written, none after it; errorInfo untouched.
 * - VQX_E_HTTP, VQX_E_TRANSFER, VQX_E_INVALID_ARG: as registerDocument (any status but 200,
 *   204 included, is VQX_E_HTTP); permissions untouched. */
VQX_API int VQX_CALL unlockDocument(const char* host, const char* customerId, const char* domainId,
                                    const char* authorization, const DocumentInfo* document,
                                    DocumentPermissions* permissions, RestErrorInfo* errorInfo);

/* POST of {"documentUUIDs":[...],"isManaged":true|false} to apiBasePath +
 * "getUserCapabilities"; "documentUUIDs" only for a non-zero count, null entries skipped, null
 * for a negative count. On HTTP 200 the result is reset (generalFlags 0, the vector emptied)
 * and filled: CAP_CAN_ENCRYPT for "canEncrypt", then one DocumentCapability per answer entry
 * in answer order ("canEditAccess", "canDecrypt"; documentUUID cut silently at 126
 * characters). Returns
 * - VQX_OK: HTTP 200 with a usable "generalCapabilities".
 * - VQX_E_BAD_ANSWER: HTTP 200, but "generalCapabilities" is missing, not an array or holds a
 *   non-text, or an entry has the wrong shape; result keeps what was read before, errorInfo
 *   is untouched.
 * - VQX_E_HTTP, VQX_E_TRANSFER: errorInfo as for registerDocument; result untouched.
 * - VQX_E_INVALID_ARG: a null pointer or empty text, a positive count with a null array, or
 *   CR/LF in a header text; nothing sent or written.
 * The vector and its elements belong to the caller's record; callers that do not share the
 * library's C++ runtime pass a UserCapabilitiesView and release its entries with
 * freeRestCallData (see there). */
VQX_API int VQX_CALL getUserCapabilities(const char* host, const char* customerId,
                                         const char* domainId, const char* authorization,
                                         VqxFlag isManaged, const char** documentUUIDs,
                                         int32_t documentCount, UserCapabilities* result,
                                         RestErrorInfo* errorInfo);

/* ---------------------------------------------------------------------------------------
 * Generic call
 * ------------------------------------------------------------------------------------- */

/* Runs method ("GET", "POST", "PUT", "DELETE", any case) on url, unchanged (a url without a
 * scheme goes out over HTTPS, not plain HTTP), with the default headers and the caller's
 * "Name: value" lines (null-terminated array; split at the first colon, blanks and tabs
 * trimmed, a line without a colon skipped, a later line of the same name wins). For HTTP 200
 * and for any other status of 200 or more except 204, *status receives the status and
 * *responseBody a malloc'ed copy of the body up to its first NUL (release with
 * freeRestCallData; null when the block could not be allocated); a null responseBody discards
 * the copy. A null body sends an empty one. Returns VQX_OK (200 or 204), VQX_E_HTTP,
 * VQX_E_TRANSFER (nothing written), VQX_E_INVALID_ARG (null method, url, headerLines or
 * status, an empty url, an unknown method, a header line with CR or LF or an empty name; nothing
 * sent, nothing written). */
VQX_API int VQX_CALL genericRestCall(const char* method, const char* url, const char** headerLines,
                                     const char* body, int32_t* status, char** responseBody);

/* Releases a block the library allocated for the caller; null is ignored. */
VQX_API void VQX_CALL freeRestCallData(char* data);

/* ---------------------------------------------------------------------------------------
 * Progress
 * ------------------------------------------------------------------------------------- */

/* A caller's progress callback: `context` as given to setProgressCallback, `received` the
 * bytes of the answer's body taken in so far, `expected` its announced length
 * (Content-Length), or -1 when the answer announces none (a chunked body, or one that runs
 * to the connection's close). Return 0 to go on; any other value ends the call as aborted:
 * VQX_E_TRANSFER with libcurl's code 42 (CURLE_ABORTED_BY_CALLBACK) in the error record
 * (genericRestCall: *status and *responseBody untouched), nothing else written. */
typedef int(VQX_CALL* VqxProgressCallback)(void* context, int64_t received, int64_t expected);

/* Sets the progress callback of the calling thread for the request functions it calls
 * afterwards; a null callback turns it off. Calls on other threads are untouched. Returns
 * VQX_OK.
 * What it is for: a progress display for a large answer (a genericRestCall that fetches a
 * document). During a request the callback is called on the calling thread, from inside the
 * request function: the first time when body bytes arrive, then at most four times a second
 * while more arrive, and once more when the whole body is in (not when the request fails).
 * When an attempt is repeated (a proxy that demands authentication), `received` starts again
 * from 0. It is only ever given byte counts and the context: never a header, a body byte, a
 * token or a password.
 * What it costs: without a callback, one test per step of the transfer; with one, a length
 * lookup per step, a clock reading per step in which body bytes arrived, and the callback's
 * own time (no benchmark measures it). The call's 15-second limit and its answer cap stay in
 * force: a callback that blocks holds up the call by as long as it blocks, and a call whose
 * limit passed meanwhile ends with libcurl's 28 as soon as the callback returns. The callback
 * must not throw (a C++ exception that reaches the library ends the call as aborted) and must
 * not call the request functions of this library. */
VQX_API int VQX_CALL setProgressCallback(VqxProgressCallback callback, void* context);

#ifdef __cplusplus
}
#endif

#endif /* VANTQIX_REST_CLIENT_H */
